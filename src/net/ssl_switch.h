// The process-wide TLS switch: TLS is on unless the marker file
// <app data>/Lumaro/cert/ssl_disable exists when the library is loaded.
#pragma once

#include <string>

namespace vantry::net {

// <appData>/Lumaro/cert/, created; empty when appData is empty or the folder
// cannot be created (logged).
std::string GetCertPath(const std::string& appData);

// Reads the marker once and logs the result; true means TLS on. Without an
// application-data folder no marker is looked for and TLS stays on.
bool LoadSslSwitch(const std::string& appData);
bool LoadSslSwitch();

}  // namespace vantry::net
