// The commands the host program takes on standard input while it runs.
#pragma once

#include <string>

#include "host_shares.h"
#include "library_api.h"

namespace vantry::host {

// Allows the client with this fingerprint; false (and said why) when the
// text is no fingerprint.
bool Allow(const LibraryApi& api, const std::string& text);

// One command line; false once the program is to stop. The end of input
// ends the reading only: the server runs on until a stop request.
bool RunCommand(const LibraryApi& api, Shares& shares, const std::string& line);

}  // namespace vantry::host
