/*
 * Recognises one exact NULL call that asks for TLS and builds the finished reply bytes for it.
 * Answer decodes the record with ReadCallHeader, checks it against the listener's program and
 * versions, and returns an empty vector on a mismatch.
 */
#include "rpc/tls_probe.h"

#include "net/record_mark.h"
#include "net/xdr_bytes.h"
#include "rpc/call_header.h"
#include "rpc/rpc_server.h"

namespace vantry::rpc {

namespace {
constexpr uint32_t kNullProcedure = 0;
// The verifier's body, "STARTTLS", as the two words it fills.
constexpr uint32_t kStartTls[] = {0x53544152, 0x54544c53};
}  // namespace

std::vector<uint8_t> TlsProbe::Answer(std::span<const uint8_t> record) const {
    net::XdrBytes input(record);
    const CallHeader h = ReadCallHeader(input);
    const bool probe = h.complete && input.Remaining() == 0 && h.mark == net::MarkOfWholeRecord(kBodyBytes) &&
                       h.messageType == kCall && h.rpcVersion == kRpcVersion && h.program == program_ &&
                       h.version >= versions_.low && h.version <= versions_.high && h.procedure == kNullProcedure &&
                       h.credentialFlavor == kAuthTls && h.credentialLength == 0 && h.verifierFlavor == kAuthNone &&
                       h.verifierLength == 0;
    if (!probe) return {};
    // Nine words make 36 bytes. The mark stays zero until the size is known, and the call's xid is
    // copied so that the client can match the reply.
    const uint32_t words[] = {0 /* the mark */, h.xid, kReply, kMsgAccepted, kAuthNone, sizeof kStartTls,
                              kStartTls[0], kStartTls[1], kAcceptSuccess};
    std::vector<uint8_t> reply;
    reply.reserve(sizeof words);
    // Most significant byte first, as XDR requires: 0x53544152 goes out as 53 54 41 52.
    for (uint32_t word : words)
        for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(uint8_t(word >> shift));
    net::WriteMark(reply.data(), net::MarkOfWholeRecord(uint32_t(reply.size()) - net::kMarkSize));
    return reply;
}

}  // namespace vantry::rpc
