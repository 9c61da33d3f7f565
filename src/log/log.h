// The one log operation of the transport and security code. Lines go to the
// installed sink; with none installed logging is off and a call costs one test.
#pragma once

#include <string>
#include <string_view>

namespace vantry::log {

using LogSink = void (*)(std::string_view line);

void Log(std::string_view text);
// Installs the sink (none switches logging off); returns the previous one.
LogSink SetLogSink(LogSink sink);

}  // namespace vantry::log
