#include "rpc/rpc_server.h"

#include <string>

#include "log/log.h"
#include "net/record_mark.h"
#include "rpc/call_header.h"

namespace vantry::rpc {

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
    RpcProgram* program = Program(SlotOf(header.program));
    const bool unverified = connection.Caller() == net::CallerCheck::kUnverified;
    // In clear while TLS is on, only a whole call its program serves so is
    // answered; anything else ends the connection without a word.
    if (unverified && !(header.complete && header.messageType == kCall && header.rpcVersion == kRpcVersion &&
                        program != nullptr && program->ServedInClear(CallInfo{header.version, header.procedure}))) {
        log::Log("call refused in clear, remoteIp:" + std::string(connection.PeerAddressText()) +
                 ", program:" + std::to_string(header.program) + ", procedure:" + std::to_string(header.procedure));
        connection.EndConnection();
        return 0;
    }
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
    if (!header.complete) {
        stream.WriteUInt32(kAcceptGarbageArgs);
    } else if (program == nullptr) {
        stream.WriteUInt32(kAcceptProgUnavail);
    } else {
        stream.WriteUInt32(kAcceptSuccess);
        CallInfo call{header.version, header.procedure, connection.PeerAddressText(), unverified};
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
