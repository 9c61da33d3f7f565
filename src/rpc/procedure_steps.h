// The three steps of every procedure: its arguments are decoded whole into a
// record of their own, the act turns that record into a result record, and
// the result is encoded as the reply body. Only the decoder reads the call
// and only the encoder writes the reply, so an act never meets a buffer and
// can be run on records alone.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "rpc/reply_room.h"
#include "rpc/rpc_program.h"

namespace vantry::rpc {

// One call as the steps see it. It lives for the call only.
struct RpcCall {
    net::XdrInput& input;
    net::XdrOutput& output;
    const CallInfo& info;
};

// What a row runs; both none for a procedure that is not offered.
template <typename Program>
struct ProcedureSteps {
    // Decodes, acts, encodes; returns the status the result carries. A
    // decoder ends a call that ends too soon by throwing, before the act.
    uint32_t (*run)(Program& program, RpcCall& call) = nullptr;
    // Encodes the procedure's error reply with this status (the result record
    // as an act that failed at once leaves it).
    void (*encodeFailure)(net::XdrOutput& output, uint32_t status) = nullptr;
};

// The shapes an act may have: from its argument record alone, with the
// call's details (who asks, in which version), or with the room of the reply
// it fills itself.
template <typename Act>
struct ActShape;
template <typename P, typename R, typename A>
struct ActShape<R (P::*)(const A&)> {
    using Program = P;
    using Result = R;
    static R Run(P& program, R (P::*act)(const A&), const A& args, RpcCall&) { return (program.*act)(args); }
};
template <typename P, typename R, typename A>
struct ActShape<R (P::*)(const A&, const CallInfo&)> {
    using Program = P;
    using Result = R;
    static R Run(P& program, R (P::*act)(const A&, const CallInfo&), const A& args, RpcCall& call) {
        return (program.*act)(args, call.info);
    }
};
template <typename P, typename R, typename A>
struct ActShape<R (P::*)(const A&, ReplyRoom&)> {
    using Program = P;
    using Result = R;
    static R Run(P& program, R (P::*act)(const A&, ReplyRoom&), const A& args, RpcCall& call) {
        OutputReplyRoom room(call.output);
        return (program.*act)(args, room);
    }
};

template <auto Decode, auto Act, auto Encode>
uint32_t RunSteps(typename ActShape<decltype(Act)>::Program& program, RpcCall& call) {
    using Shape = ActShape<decltype(Act)>;
    const auto args = Decode(call.input);
    const typename Shape::Result result = Shape::Run(program, Act, args, call);
    Encode(call.output, result);
    return result.status;
}

template <auto Encode, typename Result>
void EncodeFailure(net::XdrOutput& output, uint32_t status) {
    Result result{};
    result.status = status;
    Encode(output, result);
}

// The steps of one row: {number, name, Steps<Decode, Act, Encode>, ...}.
template <auto Decode, auto Act, auto Encode>
constexpr ProcedureSteps<typename ActShape<decltype(Act)>::Program> Steps{
    &RunSteps<Decode, Act, Encode>, &EncodeFailure<Encode, typename ActShape<decltype(Act)>::Result>};

// The records of a procedure that takes nothing and answers an empty body (NULL).
struct NoArguments {};
inline NoArguments DecodeNoArguments(net::XdrInput&) { return {}; }
struct NoResult {
    uint32_t status = 0;
};
inline void EncodeNoResult(net::XdrOutput&, const NoResult&) {}

}  // namespace vantry::rpc
