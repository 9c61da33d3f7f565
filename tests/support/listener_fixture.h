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
    static bool WaitFor(const std::string& prefix) {
        for (int i = 0; i < 500; ++i) {
            if (Find(prefix) >= 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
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

class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        bind.UseInitAddress("127.0.0.1");
        listener.SetObserver(&observer);
        port = FreePort();
        ASSERT_TRUE(listener.Start(port));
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
