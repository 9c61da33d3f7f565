/*
 * Drives an RpcServer without a network: a call record is copied into a fake connection, OnData
 * runs, and the bytes handed to SendReply are parsed into a test::Reply. Small programs put into
 * the server's slots with SetProgram write a known body, return a chosen result and remember the
 * call they saw, so a test can check both ends. A slot answers the program number 100000 plus its
 * index. The connection is reused within a test and keeps its last reply, so a test that expects
 * silence empties that first.
 */
#include "rpc/rpc_server.h"

#include <gtest/gtest.h>

#include <cstring>

#include "nfs/nfs_program.h"
#include "rpc/portmap_program.h"
#include "support/rpc_client.h"

namespace {
using namespace vantry;
using test::MakeCall;
using test::ParseReply;

// A connection without a socket: the record goes in, the reply is kept.
class FakeConnection final : public net::Connection {
public:
    net::RecordBuffers& Stream() override { return stream; }
    const char* PeerAddressText() const override { return "127.0.0.1"; }
    // Copies the bytes, so they outlast the reset of the output buffer. A later reply replaces the
    // earlier one.
    void SendReply(const uint8_t* data, uint32_t length) override { sent.assign(data, data + length); }
    net::CallerCheck Caller() const override { return caller; }
    void EndConnection() override { ended = true; }

    // Hands the server one whole record in a single OnData call. The record must fit the input
    // buffer, as its length is not checked here. If the server stays silent, the result is parsed
    // from whatever an earlier call left in sent.
    test::Reply Dispatch(rpc::RpcServer& server, const std::vector<uint8_t>& record) {
        std::memcpy(stream.InputBuffer(), record.data(), record.size());
        stream.SetInput(0, uint32_t(record.size()));
        server.OnData(*this);
        return ParseReply(sent);
    }
    net::RecordBuffers stream;
    std::vector<uint8_t> sent;
    // With kNone the portmap calls are answered; under kUnverified the same null call ends the
    // connection instead.
    net::CallerCheck caller = net::CallerCheck::kNone;
    // Nothing here sets it back to false, so a test with several rounds must do that itself.
    bool ended = false;
};

// Writes a few words, then reports a chosen result.
class ScriptedProgram final : public rpc::RpcProgram {
public:
    explicit ScriptedProgram(int32_t result) : result_(result) {}
    int32_t HandleCall(net::XdrInput&, net::XdrOutput& out, const rpc::CallInfo& call) override {
        seen = call;
        // Eight bytes go out before the result is known to the server. A success therefore has 28
        // + 8 = 36 bytes, and a failure must take these words back.
        out.WriteUInt32(0xCAFE);
        out.WriteUInt32(0xBEEF);
        return result_;
    }
    rpc::CallInfo seen;

private:
    int32_t result_;
};

// A program that serves some procedures in clear.
class ClearProgram final : public rpc::RpcProgram {
public:
    // Writes no body, so a handled call gives the bare 28-byte reply.
    int32_t HandleCall(net::XdrInput&, net::XdrOutput&, const rpc::CallInfo& call) override {
        seen = call;
        return rpc::kCallHandled;
    }
    // Looks at the procedure alone; program and version play no part in the answer.
    bool ServedInClear(const rpc::CallInfo& call) const override { return call.procedure == 1; }
    rpc::CallInfo seen;
};

class RpcServerTest : public ::testing::Test {
protected:
    // Declared before the server, so it is destroyed after it: the server is given its address and
    // does not own it.
    rpc::PortmapProgram portmap;
    rpc::RpcServer server;
    FakeConnection connection;
    void SetUp() override { server.SetProgram(0, &portmap); }
};

TEST_F(RpcServerTest, NullCallGetsTheTwentyEightByteReply) {
    test::Reply r = connection.Dispatch(server, MakeCall(0x1234, 100000, 2, 0));
    // The mark 0x80000018 is the last-fragment bit plus the 24 bytes that follow it. Then come the
    // xid, message type 1 for a reply, and four zero words: accepted, verifier flavor, verifier
    // length, success.
    const uint8_t expected[28] = {0x80, 0, 0, 0x18, 0, 0, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0,    0, 0, 0,    0, 0, 0,    0};
    ASSERT_EQ(r.raw.size(), 28u);
    EXPECT_EQ(std::memcmp(r.raw.data(), expected, 28), 0);
}

TEST_F(RpcServerTest, UnknownProgramsGetProgUnavail) {
    // The numbers 99999 and 0 lie below that of slot 0, where an unsigned difference from 100000
    // would wrap to a huge index. They must be refused like a slot with no program.
    for (uint32_t program : {100004u, 100011u, 99999u, 0u}) {
        test::Reply r = connection.Dispatch(server, MakeCall(7, program, 1, 0));
        EXPECT_EQ(r.xid, 7u);
        EXPECT_EQ(r.acceptStatus, uint32_t(rpc::kAcceptProgUnavail)) << program;
        EXPECT_EQ(r.raw.size(), 28u) << "no body after the status";
    }
}

TEST_F(RpcServerTest, RecordEndingInsideTheVerifierGetsGarbageArgsWithItsXid) {
    std::vector<uint8_t> call = MakeCall(0xABCD, 100000, 2, 0);
    call.resize(call.size() - 2);  // cut inside the verifier length
    // The xid lies before the cut, so the reply can still carry it and the client can match the
    // error to its call.
    test::Reply r = connection.Dispatch(server, call);
    EXPECT_EQ(r.xid, 0xABCDu);
    EXPECT_EQ(r.acceptStatus, uint32_t(rpc::kAcceptGarbageArgs));

    // A verifier announcing more body than the record holds is cut short too.
    test::XdrWriter w;
    // In order: mark, xid 9, call, RPC version 2, program 100000, version 2, procedure 0, an empty
    // credential, then verifier flavor 1 with length 8. One word follows, so 4 of the 8 announced
    // bytes are there.
    w.U32(0).U32(9).U32(0).U32(2).U32(100000).U32(2).U32(0).U32(0).U32(0).U32(1).U32(8).U32(1);
    r = connection.Dispatch(server, w.bytes);
    EXPECT_EQ(r.acceptStatus, uint32_t(rpc::kAcceptGarbageArgs));
}

// Writes a reply body of a chosen size and reports it handled.
class SizedReplyProgram final : public rpc::RpcProgram {
public:
    explicit SizedReplyProgram(uint32_t bytes) : body_(bytes, 0x5A) {}
    int32_t HandleCall(net::XdrInput&, net::XdrOutput& out, const rpc::CallInfo&) override {
        // The program reports success whether or not the bytes fitted, so it is the server that
        // has to notice the overflow and replace the reply.
        out.WriteBytes(body_.data(), uint32_t(body_.size()));
        return rpc::kCallHandled;
    }

private:
    std::vector<uint8_t> body_;
};

TEST_F(RpcServerTest, AReplyThatDoesNotFitIsASystemErrorNeverACutReply) {
    const uint32_t header = 28;  // mark, xid, type, status, verifier, accept status
    struct Case { uint32_t body; uint32_t status; size_t length; };
    const Case cases[] = {
        {net::kStreamBufferSize - header, rpc::kAcceptSuccess, net::kStreamBufferSize},  // exactly full
        {net::kStreamBufferSize - header + 1, rpc::kAcceptSystemErr, 28},
        {net::kStreamBufferSize, rpc::kAcceptSystemErr, 28},
    };
    for (const Case& c : cases) {
        SizedReplyProgram program(c.body);
        // Each round puts its own program into slot 7 before calling it, because the one from the
        // round before is already destroyed. The follow-up call goes to slot 0 and does not touch
        // it.
        server.SetProgram(7, &program);
        test::Reply r = connection.Dispatch(server, MakeCall(3, 100007, 1, 1));
        EXPECT_EQ(r.acceptStatus, c.status) << c.body;
        ASSERT_EQ(r.raw.size(), c.length) << c.body;
        // The mark counts what follows it, not its own 4 bytes: a 28-byte reply carries 0x80000000
        // + 24.
        EXPECT_EQ(r.mark, 0x80000000u | uint32_t(c.length - 4));
        // The next call on the connection is whole again.
        test::Reply next = connection.Dispatch(server, MakeCall(4, 100000, 2, 0));
        EXPECT_EQ(next.acceptStatus, uint32_t(rpc::kAcceptSuccess));
        EXPECT_EQ(next.raw.size(), 28u);
    }
}

TEST_F(RpcServerTest, HandlerResultsBecomeAcceptStatusesAndDropTheirBody) {
    struct Case { int32_t result; uint32_t status; size_t length; };
    for (Case c : {Case{rpc::kCallHandled, rpc::kAcceptSuccess, 36}, Case{rpc::kCallGarbageArgs, rpc::kAcceptGarbageArgs, 28},
                   Case{rpc::kCallProcUnavail, rpc::kAcceptProcUnavail, 28}}) {
        // The program writes the same two words in each case, so the lengths 36 and 28 show
        // whether the body was kept or dropped.
        ScriptedProgram program(c.result);
        server.SetProgram(7, &program);
        test::Reply r = connection.Dispatch(server, MakeCall(3, 100007, 5, 9));
        EXPECT_EQ(r.acceptStatus, c.status);
        ASSERT_EQ(r.raw.size(), c.length);
        EXPECT_EQ(r.mark, 0x80000000u | uint32_t(c.length - 4));
        // Version 5 and procedure 9 reach the program unjudged: the server leaves both to the
        // program, which answers for what it does not know.
        EXPECT_EQ(program.seen.version, 5u);
        EXPECT_EQ(program.seen.procedure, 9u);
        EXPECT_STREQ(program.seen.clientAddress, "127.0.0.1");
    }
}

TEST_F(RpcServerTest, VersionMismatchCarriesTheSupportedRange) {
    test::Reply r = connection.Dispatch(server, MakeCall(8, 100000, 4, 3));
    EXPECT_EQ(r.acceptStatus, uint32_t(rpc::kAcceptProgMismatch));
    // The body is two words, the lowest and the highest version served. Both are 2, as portmap
    // serves a single version here.
    test::XdrReader body = r.Body();
    EXPECT_EQ(body.U32(), 2u);
    EXPECT_EQ(body.U32(), 2u);
    EXPECT_EQ(body.Remaining(), 0u);
}

// The call header word at index i (0: mark, 1: xid, 2: message type, 3: RPC version).
std::vector<uint8_t> WithHeaderWord(std::vector<uint8_t> call, size_t index, uint32_t value) {
    // Writes the most significant byte first. Index 3 starts at byte 12, so the value 3 leaves a 3
    // in byte 15. The record is taken by value, so the caller's copy stays as it was; it must hold
    // at least 4 * index + 4 bytes.
    for (size_t b = 0; b < 4; ++b) call[4 * index + b] = uint8_t(value >> (24 - 8 * b));
    return call;
}

TEST_F(RpcServerTest, OtherRpcVersionsAreDeniedWithTheSupportedRange) {
    // Both neighbours of version 2 and both ends of the range, so that a plain less-than or
    // greater-than check would not pass.
    for (uint32_t version : {0u, 1u, 3u, 0xFFFFFFFFu}) {
        test::Reply r = connection.Dispatch(server, WithHeaderWord(MakeCall(0x77, 100000, 2, 0), 3, version));
        // mark, xid, REPLY, MSG_DENIED, RPC_MISMATCH, low 2, high 2: no verifier, no accept status.
        test::XdrReader words(r.raw);
        // A denial is as long as an empty accepted reply, 28 bytes, so the words are compared one
        // by one rather than by length.
        for (uint32_t expected : {0x80000018u, 0x77u, 1u, 1u, 0u, 2u, 2u}) EXPECT_EQ(words.U32(), expected) << version;
        EXPECT_EQ(words.Remaining(), 0u) << version;
    }
}

TEST_F(RpcServerTest, MessagesThatAreNotCallsGetNoReply) {
    ScriptedProgram program(rpc::kCallHandled);
    server.SetProgram(7, &program);
    for (uint32_t type : {1u, 2u, 0xFFFFFFFFu}) {
        connection.sent.clear();
        connection.Dispatch(server, WithHeaderWord(MakeCall(4, 100007, 1, 1), 2, type));
        EXPECT_TRUE(connection.sent.empty()) << type;
        // Nothing may stay behind in the output either, or it would go out in front of the next
        // reply.
        EXPECT_EQ(connection.stream.OutputLength(), 0u);
    }
    // A call that got through would have left procedure 1 here; 0 is what the field starts with.
    EXPECT_EQ(program.seen.procedure, 0u) << "the program is never called";
}

TEST_F(RpcServerTest, HeaderCutBeforeTypeOrVersionGetsGarbageArgs) {
    // Cut before the type, inside it (10), before the version, inside it (14):
    // what is cut is never taken for another message type or RPC version.
    for (size_t length : {size_t(8), size_t(10), size_t(12), size_t(14)}) {
        // The version is made wrong on purpose. A server that judged the two bytes left at length
        // 14 would deny the call instead of reporting garbage arguments.
        std::vector<uint8_t> call = WithHeaderWord(MakeCall(0x55, 100000, 2, 0), 3, 0xFFFFFFFFu);
        // At length 10 half of the type is left. Taken as a type it would be no call, and the
        // server would stay silent.
        if (length == 10) call = WithHeaderWord(call, 2, 0xFFFFFFFFu);
        call.resize(length);
        // Each round expects the same reply, so one left over from the round before would hide a
        // missing answer.
        connection.sent.clear();
        test::Reply r = connection.Dispatch(server, call);
        EXPECT_EQ(r.xid, 0x55u) << length;
        // Zero means accepted: the error is told in the accept status, not as a denial.
        EXPECT_EQ(r.replyStatus, 0u) << length;
        EXPECT_EQ(r.acceptStatus, uint32_t(rpc::kAcceptGarbageArgs)) << length;
    }
}

TEST_F(RpcServerTest, VerifierFlavorIsEchoedAndCredentialFlavorsAreAlike) {
    for (uint32_t flavor : {0u, 1u}) {
        test::Reply r = connection.Dispatch(server, MakeCall(11, 100000, 2, 0, {}, flavor));
        EXPECT_EQ(r.acceptStatus, 0u);
        EXPECT_EQ(r.raw.size(), 28u);
    }
    // A verifier with a body is answered with the empty verifier, never a length without bytes.
    test::XdrWriter w;
    // Verifier flavor 6 with length 4 and its four bytes is complete, so the call succeeds. The
    // reply carries flavor 0 and length 0, not the 6 that was sent.
    w.U32(0).U32(12).U32(0).U32(2).U32(100000).U32(2).U32(0).U32(0).U32(0).U32(6).U32(4).U32(0xFFFFFFFF);
    test::Reply r = connection.Dispatch(server, w.bytes);
    EXPECT_EQ(r.verifierFlavor, 0u);
    EXPECT_EQ(r.verifierLength, 0u);
    EXPECT_EQ(r.acceptStatus, 0u);
}

TEST_F(RpcServerTest, UnreadArgumentsStillGiveExactlyOneReply) {
    // The null procedure takes no arguments. The 100 bytes behind the header must be dropped with
    // the record, not read as the start of another one.
    std::vector<uint8_t> junk(100, 0x55);
    test::Reply r = connection.Dispatch(server, MakeCall(5, 100000, 2, 0, junk));
    EXPECT_EQ(r.raw.size(), 28u);
    EXPECT_EQ(connection.stream.OutputLength(), 0u) << "output is reset after sending";
}

TEST_F(RpcServerTest, NfsEntryAdmitsOnlyVersionThree) {
    int made = 0;
    // The entry gets a factory instead of a handler; counting its runs shows when a handler is
    // built.
    nfs::NfsProgram entry([&](nfs::OwnerIds) -> std::unique_ptr<rpc::RpcProgram> {
        ++made;
        return std::make_unique<ScriptedProgram>(rpc::kCallHandled);
    });
    server.SetProgram(3, &entry);
    entry.SetTrace(true);
    testing::internal::CaptureStdout();
    test::Reply v4 = connection.Dispatch(server, MakeCall(1, 100003, 4, 0));
    std::string trace = testing::internal::GetCapturedStdout();
    // The refusal is a missing procedure, not a version mismatch with a range, and it comes before
    // the factory has run.
    EXPECT_EQ(v4.acceptStatus, uint32_t(rpc::kAcceptProcUnavail));
    EXPECT_EQ(trace, "Client requested NFS version 4 which isn't supported.\n");
    EXPECT_EQ(made, 0);

    test::Reply v3 = connection.Dispatch(server, MakeCall(2, 100003, 3, 1));
    EXPECT_EQ(v3.acceptStatus, 0u);
    connection.Dispatch(server, MakeCall(3, 100003, 3, 1));
    EXPECT_EQ(made, 1) << "the procedure handler is made once";
}

}  // namespace

namespace {
// In clear while TLS is on, only what a program serves so is answered; the
// rest ends the connection with no reply at all.
TEST_F(RpcServerTest, UnverifiedCallersGetAnswersOnlyToWhatTheirProgramServesInClear) {
    ClearProgram clear;
    server.SetProgram(5, &clear);
    connection.caller = net::CallerCheck::kUnverified;
    test::Reply served = connection.Dispatch(server, MakeCall(1, 100005, 3, 1));
    EXPECT_EQ(served.acceptStatus, 0u);
    // The program is told that the caller is unverified, so it can still restrict what it answers.
    EXPECT_TRUE(clear.seen.callerUnverified);
    EXPECT_FALSE(connection.ended);

    // With a verified caller some of these would get an error reply, such as an unavailable
    // program or a denied RPC version. Here even an error would be an answer, so each must end in
    // silence. The 20-byte record stops right after the program number, before version and
    // procedure.
    const struct {
        const char* name;
        std::vector<uint8_t> record;
    } refused[] = {
        {"a procedure not served in clear", MakeCall(2, 100005, 3, 2)},
        {"a program that serves nothing in clear", MakeCall(2, 100000, 2, 0)},
        {"a program not served", MakeCall(2, 100003, 3, 0)},
        {"RPC version 3", [] { auto r = MakeCall(2, 100005, 3, 1); r[15] = 3; return r; }()},
        {"a cut header", [] { auto r = MakeCall(2, 100005, 3, 1); r.resize(20); return r; }()},
    };
    for (const auto& c : refused) {
        connection.sent.clear();
        // Both traces of the round before are wiped, otherwise its ended flag would let this round
        // pass.
        connection.ended = false;
        connection.Dispatch(server, c.record);
        EXPECT_TRUE(connection.sent.empty()) << c.name;
        EXPECT_TRUE(connection.ended) << c.name;
    }

    connection.caller = net::CallerCheck::kPinned;
    connection.ended = false;
    // Procedure 2 was refused a moment ago on the same connection; the caller check alone makes
    // the difference.
    EXPECT_EQ(connection.Dispatch(server, MakeCall(3, 100005, 3, 2)).acceptStatus, 0u) << "inside TLS, all of it";
    EXPECT_FALSE(clear.seen.callerUnverified);
    EXPECT_FALSE(connection.ended);
}
}  // namespace
