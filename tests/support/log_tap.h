// A tap on the library's log lines for the time a test holds it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"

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

}  // namespace vantry::test
