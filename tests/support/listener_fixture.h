// A listener on a free loopback port with a recording observer, and a tap on
// the log lines, for transport tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log_tap.h"
#include "net/bind_address.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "support/recording_observer.h"
#include "support/rpc_client.h"

namespace vantry::test {

// One RPC record: mark with the last-fragment bit, then bodyLength bytes of fill.
inline std::vector<uint8_t> RecordOf(uint32_t bodyLength, uint8_t fill) {
    std::vector<uint8_t> r(4 + bodyLength, fill);
    uint32_t mark = 0x80000000u | bodyLength;
    for (int i = 0; i < 4; ++i) r[size_t(i)] = uint8_t(mark >> (24 - 8 * i));
    return r;
}

// Starts the listener on a port that is free now and gives it (0 when none
// could be bound). A port found free can be taken by another process before
// the bind, so a failed bind goes on to the next port found.
inline uint16_t StartOnFreePort(net::Listener& listener) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t port = FreePort();
        if (listener.Start(port)) return port;
    }
    return 0;
}

class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        bind.UseInitAddress("127.0.0.1");
        listener.SetObserver(&observer);
        port = StartOnFreePort(listener);
        ASSERT_NE(port, 0);
        LogTap::Clear();
    }
    void TearDown() override {
        listener.Close();
        connections.EndAll();
    }

    LogTap tap;
    net::BindAddress bind;
    net::ConnectionSet connections;
    net::Listener listener{connections, bind};
    RecordingObserver observer;
    uint16_t port = 0;
};

}  // namespace vantry::test
