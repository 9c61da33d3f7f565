// The one dispatcher on a program of its own: rows found by number, the
// trace line around the handler, and the answers it gives for the handler.
#include "rpc/procedure_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "net/record_buffers.h"

namespace {
using namespace vantry;

struct Word {
    uint32_t value = 0;
};
// One word; a call that ends before it is cut.
Word DecodeWord(net::XdrInput& input) {
    Word word;
    if (input.ReadUInt32(&word.value) != 4) throw std::runtime_error("cut");
    return word;
}
// Two words: more than any call here carries.
Word DecodeTwoWords(net::XdrInput& input) {
    DecodeWord(input);
    return DecodeWord(input);
}

struct EchoResult {
    uint32_t status = 0;
    uint32_t word = 0;
    uint32_t version = 0;
};
// A success echoes the word and the caller's version; any other status is
// the error reply 99.
void EncodeEcho(net::XdrOutput& output, const EchoResult& result) {
    if (result.status != 1) {
        output.WriteUInt32(99);
        return;
    }
    output.WriteUInt32(result.word);
    output.WriteUInt32(result.version);
}

struct LongResult {
    uint32_t status = 0;
    bool done = false;  // by the act; else the error reply 99
};
// More than any small output holds; its size is not known in advance.
void EncodeLong(net::XdrOutput& output, const LongResult& result) {
    if (!result.done) {
        output.WriteUInt32(99);
        return;
    }
    for (int i = 0; i < 64; ++i) output.WriteUInt32(uint32_t(i));
}

class SmallProgram final : public rpc::RpcProgram {
public:
    int32_t HandleCall(net::XdrInput& input, net::XdrOutput& output, const rpc::CallInfo& info) override {
        rpc::RpcCall call{input, output, info};
        return rpc::DispatchProcedure(*this, table, call);
    }

    rpc::NoResult Null(const rpc::NoArguments&) { return {}; }
    EchoResult Echo(const Word& word, const rpc::CallInfo& info) {
        ++runs;
        return {1, word.value, info.version};
    }
    EchoResult Throws(const rpc::NoArguments&) { throw std::runtime_error("cut"); }
    LongResult Long(const rpc::NoArguments&) {
        ++runs;
        return {2, true};
    }

    rpc::ProcedureTable<SmallProgram> table;
    int runs = 0;
};

using rpc::Steps;

// Rows out of order on purpose: a row is found by its number.
constexpr rpc::ProcedureRow<SmallProgram> kRows[] = {
    {7, "ECHO", Steps<DecodeWord, &SmallProgram::Echo, EncodeEcho>, 8},
    {0, "NULL", Steps<rpc::DecodeNoArguments, &SmallProgram::Null, rpc::EncodeNoResult>},
    {3, "REFUSED", {}},
    {4, "THROWS", Steps<rpc::DecodeNoArguments, &SmallProgram::Throws, EncodeEcho>},
    {5, "LONG", Steps<rpc::DecodeNoArguments, &SmallProgram::Long, EncodeLong>},
    {8, "CUT", Steps<DecodeTwoWords, &SmallProgram::Echo, EncodeEcho>},
};

const char* NameOf(uint32_t status) { return status == 1 ? "ONE" : status == 2 ? "TWO" : nullptr; }

uint32_t AnswerTooLong(const rpc::ProcedureRow<SmallProgram>&) { return 2; }

// A call built in memory: its input words and an output of chosen room.
struct MemoryCall {
    explicit MemoryCall(uint32_t room = net::kStreamBufferSize, uint32_t word = 0x1234) : stream(room) {
        const uint8_t bytes[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
        std::memcpy(stream.InputBuffer(), bytes, 4);
        stream.SetInput(0, 4);
    }
    int32_t Run(SmallProgram& program, uint32_t procedure, uint32_t version = 1) {
        program.SetTrace(true);
        testing::internal::CaptureStdout();
        int32_t result = program.HandleCall(stream, stream, rpc::CallInfo{version, procedure, "10.0.0.9"});
        trace = testing::internal::GetCapturedStdout();
        return result;
    }
    std::string Output() const {
        return std::string(reinterpret_cast<const char*>(stream.OutputData()), stream.OutputLength());
    }
    net::RecordBuffers stream;
    std::string trace;
};

TEST(ProcedureTable, EachKindOfRowGetsItsAnswerAndTraceLine) {
    struct Case {
        uint32_t procedure;
        bool refusedByName;  // a refused row traced by its name, or "NOIMP"
        int32_t result;
        const char* trace;
    };
    const Case cases[] = {
        {7, true, rpc::kCallHandled, "ECHO\n"},
        {3, true, rpc::kCallProcUnavail, "REFUSED\n"},
        {3, false, rpc::kCallProcUnavail, "NOIMP\n"},
        {1, true, rpc::kCallProcUnavail, "NOIMP\n"},  // no row with this number
        {6, true, rpc::kCallProcUnavail, "NOIMP\n"},
        {4, true, rpc::kCallGarbageArgs, "THROWSRuntime error: cut\n"},
    };
    for (const Case& c : cases) {
        SmallProgram program;
        program.table.rows = kRows;
        program.table.traceNameOfRefusedRow = c.refusedByName;
        MemoryCall call;
        EXPECT_EQ(call.Run(program, c.procedure), c.result) << c.procedure;
        EXPECT_EQ(call.trace, c.trace) << c.procedure;
    }
}

TEST(ProcedureTable, TheHandlerSeesItsOwnCallAndNamedStatusesAreTraced) {
    SmallProgram program;
    program.table.rows = kRows;
    program.table.statusName = NameOf;
    MemoryCall first(net::kStreamBufferSize, 0xAABBCCDD), second(net::kStreamBufferSize, 0x01020304);
    ASSERT_EQ(first.Run(program, 7, 3), rpc::kCallHandled);
    ASSERT_EQ(second.Run(program, 7, 4), rpc::kCallHandled);
    EXPECT_EQ(first.Output(), std::string("\xAA\xBB\xCC\xDD\0\0\0\x03", 8));
    EXPECT_EQ(second.Output(), std::string("\x01\x02\x03\x04\0\0\0\x04", 8));
    EXPECT_EQ(first.trace, "ECHO ONE\n");
    // A call that failed names no status, but the separator stays.
    MemoryCall failing;
    EXPECT_EQ(failing.Run(program, 4), rpc::kCallGarbageArgs);
    EXPECT_EQ(failing.trace, "THROWSRuntime error: cut \n");
}

// Decoding comes whole before the act: a call that ends inside its
// arguments is refused and nothing is done for it.
TEST(ProcedureTable, ACallCutInsideItsArgumentsIsRefusedBeforeItsActRuns) {
    SmallProgram program;
    program.table.rows = kRows;
    MemoryCall cut;  // one word, where CUT reads two
    EXPECT_EQ(cut.Run(program, 8), rpc::kCallGarbageArgs);
    EXPECT_EQ(program.runs, 0);
    EXPECT_EQ(cut.stream.OutputLength(), 0u);
    EXPECT_EQ(cut.trace, "CUTRuntime error: cut\n");
}

// A row's reply size is checked before the handler runs: nothing is done
// (no argument read, no table changed) for a reply that could not be sent.
TEST(ProcedureTable, ACallWithoutRoomForItsReplyIsRefusedBeforeItRuns) {
    SmallProgram program;
    program.table.rows = kRows;
    MemoryCall cramped(7);  // ECHO may need 8 bytes
    EXPECT_EQ(cramped.Run(program, 7), rpc::kCallSystemError);
    EXPECT_EQ(program.runs, 0);
    EXPECT_EQ(cramped.stream.OutputLength(), 0u);
    EXPECT_EQ(cramped.stream.Remaining(), 4u) << "the arguments are left unread";

    MemoryCall roomy(8);
    EXPECT_EQ(roomy.Run(program, 7), rpc::kCallHandled);
    EXPECT_EQ(program.runs, 1);

    // With an error reply of its own, the program answers that instead.
    program.table.overflowStatus = AnswerTooLong;
    program.table.statusName = NameOf;
    MemoryCall answered(7);
    EXPECT_EQ(answered.Run(program, 7), rpc::kCallHandled);
    EXPECT_EQ(answered.Output(), std::string("\0\0\0\x63", 4));
    EXPECT_EQ(answered.trace, "ECHO TWO\n");
    EXPECT_EQ(program.runs, 1);
}

// A reply whose size depends on the data is checked after the handler.
TEST(ProcedureTable, AReplyThatOutgrowsTheOutputIsNeverSentCut) {
    SmallProgram program;
    program.table.rows = kRows;
    MemoryCall plain(100);
    EXPECT_EQ(plain.Run(program, 5), rpc::kCallSystemError);

    program.table.overflowStatus = AnswerTooLong;
    MemoryCall answered(100);
    EXPECT_EQ(answered.Run(program, 5), rpc::kCallHandled);
    EXPECT_FALSE(answered.stream.Overflowed());
    EXPECT_EQ(answered.Output(), std::string("\0\0\0\x63", 4));
    EXPECT_EQ(program.runs, 2);
}

}  // namespace
