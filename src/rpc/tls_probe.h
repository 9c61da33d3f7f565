// The RPC-with-TLS probe of one listener (RFC 9289): a NULL call of a
// program and version the listener serves, with the AUTH_TLS credential
// (empty) and the AUTH_NONE verifier (empty), and nothing more. Its reply is
// an accepted SUCCESS whose AUTH_NONE verifier holds the 8 bytes "STARTTLS".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "net/start_tls.h"
#include "rpc/rpc_program.h"

namespace vantry::rpc {

class TlsProbe final : public net::IStartTlsProbe {
public:
    // The header's ten words after the mark; a NULL call has no arguments.
    static constexpr uint32_t kBodyBytes = 40;

    TlsProbe(uint32_t program, VersionRange versions) : program_(program), versions_(versions) {}

    uint32_t BodyBytes() const override { return kBodyBytes; }
    std::vector<uint8_t> Answer(std::span<const uint8_t> record) const override;

private:
    uint32_t program_;
    VersionRange versions_;
};

}  // namespace vantry::rpc
