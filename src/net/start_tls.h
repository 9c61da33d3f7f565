// The RPC-with-TLS probe (RFC 9289) as the transport sees it: one record of
// a fixed length that a client sends in clear to ask for TLS on the same
// connection, and the reply sent in clear before the TLS 1.3 handshake. What
// the record must hold is the RPC layer's to say (rpc::TlsProbe).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantry::net {

class IStartTlsProbe {
public:
    virtual ~IStartTlsProbe() = default;
    // The length of the probe's one fragment, which its mark announces as
    // the last: the opening reads no more than that record.
    virtual uint32_t BodyBytes() const = 0;
    // The reply, mark included, when record (its mark and BodyBytes() more)
    // is the probe of a program the listener serves; empty when it is not.
    virtual std::vector<uint8_t> Answer(std::span<const uint8_t> record) const = 0;
};

}  // namespace vantry::net
