#include "rpc/rpc_server.h"

#include <iterator>

#include "net/record_mark.h"

namespace vantry::rpc {

namespace {
constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kRpcMismatch = 0;

struct CallHeader {
    uint32_t mark = 0, xid = 0, messageType = 0, rpcVersion = 0;
    uint32_t program = 0, version = 0, procedure = 0;
    uint32_t credentialFlavor = 0, credentialLength = 0;
    uint32_t verifierFlavor = 0, verifierLength = 0;
    uint32_t wholeWords = 0;  // of the nine fixed words before the credential body
    bool complete = false;
};

// Credential and verifier are skipped, not interpreted: every flavor is accepted.
CallHeader ReadCallHeader(net::XdrInput& input) {
    CallHeader h;
    uint32_t* words[] = {&h.mark, &h.xid, &h.messageType, &h.rpcVersion, &h.program,
                         &h.version, &h.procedure, &h.credentialFlavor, &h.credentialLength};
    for (uint32_t i = 0; i < std::size(words); ++i)
        if (input.ReadUInt32(words[i]) == 4 && h.wholeWords == i) ++h.wholeWords;
    input.Skip(h.credentialLength);
    input.ReadUInt32(&h.verifierFlavor);
    if (input.ReadUInt32(&h.verifierLength) != 4) return h;
    h.complete = input.Skip(h.verifierLength) == h.verifierLength;
    return h;
}
}  // namespace

void RpcServer::SetProgram(uint32_t slot, RpcProgram* program) {
    if (slot < kProgramSlots) programs_[slot].store(program);
}

RpcProgram* RpcServer::Program(uint32_t slot) const {
    return slot < kProgramSlots ? programs_[slot].load() : nullptr;
}

net::CallOrder RpcServer::OrderOf(net::XdrInput& record) {
    CallHeader header = ReadCallHeader(record);
    // What is not a whole call of a known program is answered at once, in turn.
    RpcProgram* program = Program(SlotOf(header.program));
    if (!header.complete || header.messageType != kCall || header.rpcVersion != kRpcVersion || program == nullptr)
        return net::CallOrder::Serial();
    return program->OrderOf(record, CallInfo{header.version, header.procedure, ""});
}

int32_t RpcServer::OnData(net::Connection& connection) {
    net::RecordBuffers& stream = connection.Stream();
    if (stream.Remaining() == 0) return 0;

    CallHeader header = ReadCallHeader(stream);
    // A reply, or anything else that is not a call, is answered by nothing.
    // A header cut before these words is answered GARBAGE_ARGS below.
    constexpr uint32_t kTypeRead = 3, kVersionRead = 4;
    if (header.wholeWords >= kTypeRead && header.messageType != kCall) return 0;
    if (header.wholeWords >= kVersionRead && header.rpcVersion != kRpcVersion) {
        // Only version 2 is spoken: MSG_DENIED, RPC_MISMATCH with the range 2 to 2.
        uint32_t markPosition = stream.Tell();
        for (uint32_t word : {header.mark, header.xid, kReply, kMsgDenied, kRpcMismatch, kRpcVersion, kRpcVersion})
            stream.WriteUInt32(word);
        FrameAndSend(connection, markPosition);
        return 0;
    }

    uint32_t markPosition = stream.Tell();
    stream.WriteUInt32(header.mark);  // placeholder, patched once the length is known
    stream.WriteUInt32(header.xid);
    stream.WriteUInt32(kReply);
    stream.WriteUInt32(kMsgAccepted);
    // The call's verifier is echoed only while it has no body; a body is
    // never sent back, so such a call gets the empty verifier instead.
    bool emptyBody = header.verifierLength == 0;
    stream.WriteUInt32(emptyBody ? header.verifierFlavor : 0);
    stream.WriteUInt32(0);

    uint32_t statusPosition = stream.Tell();
    RpcProgram* program = Program(SlotOf(header.program));
    if (!header.complete) {
        stream.WriteUInt32(kAcceptGarbageArgs);
    } else if (program == nullptr) {
        stream.WriteUInt32(kAcceptProgUnavail);
    } else {
        stream.WriteUInt32(kAcceptSuccess);
        CallInfo call{header.version, header.procedure, connection.PeerAddressText()};
        int32_t result = program->HandleCall(stream, stream, call);
        // A reply that does not fit is never sent cut.
        if (result == kCallHandled && stream.Overflowed()) result = kCallSystemError;
        if (result != kCallHandled) {
            // The reply ends with the status (and a version range): drop whatever the handler wrote.
            stream.ResetOutput();
            stream.Seek(int32_t(statusPosition), net::SeekOrigin::kBegin);
            if (result == kCallProgMismatch) {
                VersionRange range = program->SupportedVersions();
                stream.WriteUInt32(kAcceptProgMismatch);
                stream.WriteUInt32(range.low);
                stream.WriteUInt32(range.high);
            } else {
                stream.WriteUInt32(result == kCallGarbageArgs   ? kAcceptGarbageArgs
                                   : result == kCallSystemError ? kAcceptSystemErr
                                                                : kAcceptProcUnavail);
            }
        }
    }

    FrameAndSend(connection, markPosition);
    return 0;
}

void RpcServer::FrameAndSend(net::Connection& connection, uint32_t markPosition) {
    net::RecordBuffers& stream = connection.Stream();
    uint32_t length = stream.OutputLength();
    stream.Seek(int32_t(markPosition), net::SeekOrigin::kBegin);
    stream.WriteUInt32(net::MarkOfWholeRecord(length - net::kMarkSize));
    // The reply lives in this call's own buffer, so a client slow to take it
    // holds up no other. Replies of one connection leave as their calls end,
    // matched to them by xid.
    connection.SendReply(stream.OutputData(), length);
    stream.ResetOutput();
}

}  // namespace vantry::rpc
