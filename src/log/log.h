// The one log operation of the transport and security code: a line for the
// log writer (a no-op unless its marker file switched logging on), and for
// the tap tests may install.
#pragma once

#include <string>
#include <string_view>

namespace vantry::log {

using LogSink = void (*)(std::string_view line);

void Log(std::string_view text);
// Installs a tap that sees every line as well (none removes it); returns the
// previous one.
LogSink SetLogSink(LogSink sink);

}  // namespace vantry::log
