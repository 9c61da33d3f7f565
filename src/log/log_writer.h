// The library's diagnostic trace: one process-wide writer that appends
// one-line records to a daily file under the application-data folder.
// Logging is on only when the marker file exists at the writer's first use;
// otherwise a log call costs one flag test and no thread, folder or file
// is ever made.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/native_files.h"
#include "platform/threads.h"

namespace vantry::log {

// "<local time %Y-%m-%d %H:%M:%S>.<milliseconds, unpadded>, tid:<id>, <text>\n";
// the time stamp is empty when the time cannot be converted.
std::string FormatLogLine(int64_t timeMilliseconds, uint64_t threadId, std::string_view text);

class LogWriter {
public:
    // Decides from the marker under appData whether logging is on; when it
    // is, opens the day's file and starts the writer thread. No marker is
    // looked for without an application-data folder.
    explicit LogWriter(std::string appData);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // The process-wide writer, made on first use from GetAppDataPath.
    static LogWriter& Instance();

    // Queues one line; returns at once. Always 0.
    int Log(std::string_view text);

    bool Enabled() const { return enabled_; }
    bool WriterRunning() const { return writer_.Joinable(); }
    // Ends the writer thread without writing what is still queued, and
    // closes the file. Never waits for more than the line being written.
    void Shutdown();

private:
    struct LogItem {
        int64_t time;
        uint64_t threadId;
        std::string text;
    };
    void WriterLoop();
    void OpenStep();

    const std::string appData_;
    std::mutex mutex_;  // guards queue_ and stopping_ only
    std::condition_variable wake_;
    std::deque<LogItem> queue_;
    bool stopping_ = false;
    platform::AppendOnlyFile file_;
    std::string currentDate_;
    platform::Thread writer_;
    bool enabled_ = false;
};

}  // namespace vantry::log
