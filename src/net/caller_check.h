// What the transport has shown of a connection's caller.
#pragma once

namespace vantry::net {

enum class CallerCheck {
    kNone,        // TLS is off: nothing is checked and every call is served
    kPinned,      // a TLS session whose peer showed a certificate the host allowed
    kUnverified,  // in clear to a listener whose TLS is on: only what may be done in clear
};

}  // namespace vantry::net
