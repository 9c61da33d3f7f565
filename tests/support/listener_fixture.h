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

#include "log/log.h"
#include "net/bind_address.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "support/recording_observer.h"
#include "support/rpc_client.h"

namespace vantry::test {

// Collects every log line while it exists.
class LogTap {
public:
    LogTap() : previous_(log::SetLogSink(Collect)) { Clear(); }
    ~LogTap() { log::SetLogSink(previous_); }
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    static void Clear() {
        std::lock_guard lock(Mutex());
        Lines().clear();
    }
    static std::vector<std::string> Snapshot() {
        std::lock_guard lock(Mutex());
        return Lines();
    }
    // Index of the first line at or after from that starts with prefix, or -1.
    static int Find(const std::string& prefix, int from = 0) {
        std::vector<std::string> lines = Snapshot();
        for (size_t i = size_t(from); i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return int(i);
        return -1;
    }
    // Waits for the line; the bound is generous, as a loaded machine may
    // take long, and costs nothing when the line comes.
    static bool WaitFor(const std::string& prefix) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Find(prefix) < 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    static void Collect(std::string_view line) {
        std::lock_guard lock(Mutex());
        Lines().emplace_back(line);
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    log::LogSink previous_;
};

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
