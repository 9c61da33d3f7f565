// The start-up banner: what is served, on which ports, with which
// fingerprint, and how a client reaches it.
#pragma once

#include "client_commands.h"

namespace vantry::host {

void PrintReady(const ReadyInfo& ready);

}  // namespace vantry::host
