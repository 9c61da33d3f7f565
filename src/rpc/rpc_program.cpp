/*
 * Formats a printf-style trace message to standard output and flushes whatever was printed, or
 * returns 0 at once while tracing is off.
 */
#include "rpc/rpc_program.h"

#include <cstdarg>
#include <cstdio>

namespace vantry::rpc {

int32_t RpcProgram::Trace(const char* format, ...) const {
    if (!TraceOn()) return 0;
    va_list arguments;
    va_start(arguments, format);
    int32_t printed = std::vprintf(format, arguments);
    va_end(arguments);
    if (printed > 0 && format[0] != '\0') std::fflush(stdout);
    return printed;
}

}  // namespace vantry::rpc
