// The ONC RPC call header (RFC 5531) and the words of a reply's header: the
// one reader of a call's header, for the server and for the probe that asks
// for TLS.
#pragma once

#include <cstdint>

#include "net/record_buffers.h"

namespace vantry::rpc {

constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kRpcMismatch = 0;
constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kAuthTls = 7;  // RFC 9289: the client asks whether TLS may follow

struct CallHeader {
    uint32_t mark = 0, xid = 0, messageType = 0, rpcVersion = 0;
    uint32_t program = 0, version = 0, procedure = 0;
    uint32_t credentialFlavor = 0, credentialLength = 0;
    uint32_t verifierFlavor = 0, verifierLength = 0;
    uint32_t wholeWords = 0;  // of the nine fixed words before the credential body
    bool complete = false;
};

// Reads the header of the record at input's read position, record mark
// included. Credential and verifier are skipped, not interpreted.
CallHeader ReadCallHeader(net::XdrInput& input);

}  // namespace vantry::rpc
