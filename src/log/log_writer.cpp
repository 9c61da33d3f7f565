#include "log/log_writer.h"

#include "log/app_data.h"
#include "platform/environment.h"

namespace vantry::log {

std::string FormatLogLine(int64_t timeMilliseconds, uint64_t threadId, std::string_view text) {
    std::string line;
    if (std::optional<std::string> stamp = platform::FormatLocalTime(timeMilliseconds / 1000, "%Y-%m-%d %H:%M:%S")) {
        line = *stamp + "." + std::to_string(timeMilliseconds % 1000);
    }
    line += ", tid:";
    line += std::to_string(threadId);
    line += ", ";
    line += text;
    line += '\n';
    return line;
}

LogWriter::LogWriter(std::string appData) : appData_(std::move(appData)) {
    enabled_ = !appData_.empty() && platform::CanOpenForReading(LogMarkerPath(appData_));
    if (!enabled_) return;
    OpenStep();  // the day's file exists before any line is queued
    // Without its thread nothing would ever take lines off the queue.
    if (!writer_.Start([this] { WriterLoop(); })) {
        enabled_ = false;
        file_.Close();
    }
}

LogWriter::~LogWriter() { Shutdown(); }

LogWriter& LogWriter::Instance() {
    // Its writer thread waits on a condition: at a Windows process exit that
    // thread is gone, and tearing the writer down would wait for ever.
    static platform::KeptAtProcessExit<LogWriter> writer(GetAppDataPath());
    return *writer;
}

int LogWriter::Log(std::string_view text) {
    if (!enabled_) return 0;
    LogItem item{0, platform::CurrentThreadId(), std::string(text)};
    item.time = platform::SystemTimeMilliseconds();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
    return 0;
}

void LogWriter::Shutdown() {
    if (!enabled_) return;
    {
        // Set under the lock: the writer cannot miss it between its check and its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.Join();
    file_.Close();
    std::lock_guard lock(mutex_);
    queue_.clear();
}

void LogWriter::WriterLoop() {
    for (;;) {
        LogItem item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        std::string line = FormatLogLine(item.time, item.threadId, item.text);
        OpenStep();
        if (file_.IsOpen()) file_.Write(line);  // a failed write loses the line, nothing more
    }
}

// Chooses the file by the date of writing, so a line handed over just before
// midnight can land in the next day's file.
void LogWriter::OpenStep() {
    int64_t now = platform::SystemTimeMilliseconds() / 1000;
    std::string date = platform::FormatLocalTime(now, "%Y-%m-%d").value_or(std::string());
    if (file_.IsOpen() && date == currentDate_) return;
    file_.Close();
    // Without its folder the file is not opened at all: nothing lands in
    // the current folder.
    std::string folder = GetLogPath(appData_);
    if (!folder.empty()) file_ = platform::AppendOnlyFile::Open(folder + "ssl_server_log." + date + ".txt");
    currentDate_ = date;
}

}  // namespace vantry::log
