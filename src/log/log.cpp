/*
 * Hands each line to the process-wide writer, then to the sink if one is installed.
 */
#include "log/log.h"

#include <atomic>

#include "log/log_writer.h"

namespace vantry::log {

namespace {
std::atomic<LogSink> gSink{nullptr};
}

void Log(std::string_view text) {
    LogWriter::Instance().Log(text);
    // Loaded once, so a concurrent SetLogSink(nullptr) cannot clear it between test and call.
    if (LogSink sink = gSink.load(std::memory_order_acquire)) sink(text);
}

LogSink SetLogSink(LogSink sink) { return gSink.exchange(sink, std::memory_order_acq_rel); }

}  // namespace vantry::log
