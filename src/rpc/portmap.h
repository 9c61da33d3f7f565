// PORTMAP version 2: GETPORT from a small port table, DUMP from a fixed list.
// Registration and indirect calls are refused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "rpc/remote_cmd.h"

namespace vantry::rpc {

// The ports DUMP reports, read at the time of each call.
struct AdvertisedPorts {
    std::atomic<uint32_t> portmap{111};
    std::atomic<uint32_t> nfs{52049};
    std::atomic<uint32_t> mount{51058};
};

class CVRXPMCmd final : public CVRXRemoteCmd {
public:
    explicit CVRXPMCmd(const AdvertisedPorts& ports) : ports_(ports) {}

    int32_t HandleCall(IInStream& input, IVRXOutputBuffer& output, const CallInfo& call) override;

    // Only version 2 is served: the RPCBIND versions 3 and 4 take other
    // arguments and results, and their clients fall back to 2 on a mismatch.
    VersionRange SupportedVersions() const override { return {2, 2}; }

    // Entry i is the port of program 100000 + i.
    void SetPort(uint32_t program, uint32_t port);

private:
    struct Procedure {
        const char* traceName;
        void (CVRXPMCmd::*handler)(IInStream&, IVRXOutputBuffer&);  // none: refused
    };
    void Null(IInStream&, IVRXOutputBuffer&) {}
    void GetPort(IInStream& input, IVRXOutputBuffer& output);
    void Dump(IInStream& input, IVRXOutputBuffer& output);

    static const Procedure kProcedures[6];
    const AdvertisedPorts& ports_;
    std::array<std::atomic<uint32_t>, 10> portTable_{};
};

}  // namespace vantry::rpc
