// READ, WRITE and COMMIT through the wired NFS program: eof, stable and
// unstable writes, the open-stream table's bounds and close rules for read
// and write streams, and the write verifier.
#include <chrono>
#include <functional>
#include <regex>
#include <system_error>
#include <thread>

#include "nfs_fixture.h"
#include "platform/file_io_testing.h"

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/statvfs.h>
#endif

namespace {
using namespace vantry::test;

// These values go out as the stable mode of a WRITE and are compared with the committed field of
// its reply. The two may differ: a kDataSync request is expected back as kFileSync, since a server
// may commit more than it was asked for.
constexpr uint32_t kUnstable = 0, kDataSync = 1, kFileSync = 2;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Read, Write and Commit each send one call and then decode its reply from the fixture's single
// `reply` reader into a plain struct. The fields must be taken in wire order and before another
// call is made. Each helper ends by expecting no bytes left over, so a reply that is too long
// fails as surely as one cut short.
class NfsReadWriteTest : public NfsFixture {
protected:
    struct ReadReply {
        uint32_t status = 0;
        std::optional<Attributes> attributes;
        uint32_t count = 0;
        bool eof = false;
        Bytes data;
    };
    // The attributes are read whatever the status, because a refused READ carries them too; count,
    // eof and data follow on success alone. On a refusal r.data stays empty and r.eof false, so a
    // test has to check the status before it trusts either.
    ReadReply Read(const Bytes& file, uint64_t offset, uint32_t count) {
        ReadReply r;
        r.status = CallStatus(kRead, WithHandle(file).U64(offset).U32(count).bytes);
        r.attributes = ReadPostOpAttr(reply);
        if (r.status == 0) {
            r.count = reply.U32();
            r.eof = reply.U32() == 1;
            r.data = reply.Opaque();
        }
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.Remaining(), 0u);
        return r;
    }

    // The state of a file before and after a call, as WRITE and COMMIT answer it. Either half may
    // be absent from the reply, which leaves its optional empty; a stale handle is expected to
    // give neither.
    struct Wcc {
        std::optional<uint64_t> sizeBefore;
        std::optional<Attributes> after;
    };
    // Has to run right after the status has been read, on success and on failure alike, as this
    // part precedes the fields that depend on success.
    Wcc ReadWcc() {
        Wcc wcc;
        if (reply.U32() == 1) {
            wcc.sizeBefore = reply.U64();
            // Eight bytes for each time. They are skipped, not checked, but must be consumed so
            // that the reader stands at the attributes after the call.
            reply.Fixed(16);  // mtime, ctime
        }
        wcc.after = ReadPostOpAttr(reply);
        return wcc;
    }

    struct WriteReply {
        uint32_t status = 0;
        Wcc wcc;
        uint32_t count = 0;
        uint32_t committed = 0;
        Bytes verifier;
    };
    // The count sent is taken from the data's own length, so the two agree here; a test that wants
    // them to disagree has to build its arguments by hand.
    WriteReply Write(const Bytes& file, uint64_t offset, const std::string& data, uint32_t stable) {
        WriteReply r;
        r.status = CallStatus(kWrite, WithHandle(file).U64(offset).U32(uint32_t(data.size())).U32(stable)
                                          .String(data).bytes);
        r.wcc = ReadWcc();
        if (r.status == 0) {
            r.count = reply.U32();
            r.committed = reply.U32();
            r.verifier = reply.Fixed(8);
        }
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.Remaining(), 0u);
        return r;
    }

    struct CommitReply {
        uint32_t status = 0;
        Wcc wcc;
        Bytes verifier;
    };
    // An offset and a count of zero ask for the whole file to be committed. The verifier is
    // present on success alone and stays empty otherwise.
    CommitReply Commit(const Bytes& file) {
        CommitReply r;
        r.status = CallStatus(kCommit, WithHandle(file).U64(0).U32(0).bytes);
        r.wcc = ReadWcc();
        if (r.status == 0) r.verifier = reply.Fixed(8);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.Remaining(), 0u);
        return r;
    }

    // Leaves a stream of the file open the one way or the other: a READ
    // (the file keeps its content) or an unstable WRITE of `text` at 0.
    enum class Opener { kRead, kWrite };
    // A failed ASSERT leaves this helper but not the test that called it, so callers check the
    // stream count themselves. `text` plays no part in the read case: the file must already hold
    // what the test expects to find.
    void OpenStreamBy(Opener opener, const Bytes& file, const std::string& text) {
        if (opener == Opener::kRead) {
            ASSERT_EQ(Read(file, 0, 100).status, 0u) << trace;
        } else {
            // The write has to be unstable: a stable write of a file without a stream opens none
            // that stays.
            ASSERT_EQ(Write(file, 0, text, kUnstable).status, 0u) << trace;
        }
    }

    static const char* StreamKind(Opener opener) { return opener == Opener::kRead ? "read stream" : "write stream"; }
    // A file made with `content` and the one stream the table then holds.
    Bytes FileWithItsStream(Opener opener, const std::string& relative, const std::string& content) {
        MakeFile(relative, content);
        const Bytes file = HandleBelow(relative);
        OpenStreamBy(opener, file, content);
        // Holds when the table was empty or its one stream was of this same file. A stream of
        // another file, left from an earlier round, would make this two.
        EXPECT_EQ(cmd().OpenStreamCount(), 1u);
        return file;
    }

    // Goes by the host path and not through the server, so it shows what the file holds whether or
    // not the data was forced to the disk. A file that cannot be opened reads as an empty string,
    // the same as an empty file.
    std::string OnDisk(const std::string& relative) const {
        std::ifstream in(Local(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(NfsReadWriteTest, ReadReportsEofExactlyAtBeforeAndBeyondTheEnd) {
    MakeFile("ten.txt", "0123456789");
    const Bytes file = HandleBelow("ten.txt");
    struct Case { uint64_t offset; uint32_t count; std::string data; bool eof; };
    // For a file of 10 bytes eof is expected when offset plus count reaches 10: 4 + 6 does, 0 + 9
    // and 3 + 0 do not. The large offsets guard that sum. 2^63 - 1 plus 1 no longer fits a signed
    // 64-bit number, and 2^64 - 1 plus 5 wraps round to 4, which a plain comparison would take for
    // a place inside the file.
    const Case cases[] = {
        {0, 100, "0123456789", true},  // more than the file
        {0, 10, "0123456789", true},   // ends exactly at the end
        {0, 9, "012345678", false},    // one byte before it
        {4, 6, "456789", true},
        {3, 0, "", false},             // nothing asked, not at the end
        {10, 5, "", true},             // at the end
        {25, 5, "", true},             // beyond it
        // Near and past the largest file size, with or without room for the count.
        {uint64_t(1) << 62, 5, "", true},
        {(uint64_t(1) << 63) - 5, 5, "", true},
        {(uint64_t(1) << 63) - 2, 5, "", true},
        {(uint64_t(1) << 63) - 1, 5, "", true},
        {(uint64_t(1) << 63) - 1, 1, "", true},
        {uint64_t(1) << 63, 5, "", true},
        {~uint64_t(0) - 1, 65536, "", true},
        {~uint64_t(0), 5, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
        ReadReply r = Read(file, c.offset, c.count);
        ASSERT_EQ(r.status, 0u) << trace;
        EXPECT_EQ(r.count, c.data.size());
        EXPECT_EQ(r.data, BytesOf(c.data));
        EXPECT_EQ(r.eof, c.eof);
        ASSERT_TRUE(r.attributes);
        // Reading past the end must not grow the file, so the size is still 10 after each case.
        EXPECT_EQ(r.attributes->size, 10u);
    }
}

TEST_F(NfsReadWriteTest, HugeReadCountIsClampedToRtmax) {
    std::string content(200000, '\0');
    // The pattern repeats every 251 bytes, which does not divide 65536, so data from the wrong
    // block shows up. At 0 the first byte is 0; at 131072, which is 50 past a multiple of 251, it
    // is 50 * 7 % 251 = 99.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 % 251);
    MakeFile("big.bin", content);
    const Bytes file = HandleBelow("big.bin");
    // Both blocks end before the file does: the second reaches 131072 + 65536 = 196608 of 200000
    // bytes. A reply cut to the limit must therefore leave eof false, or the client would stop
    // reading early.
    for (uint64_t offset : {uint64_t(0), uint64_t(131072)}) {
        ReadReply r = Read(file, offset, 0xFFFFFFFFu);
        ASSERT_EQ(r.status, 0u) << trace;
        EXPECT_EQ(r.count, 65536u);
        EXPECT_FALSE(r.eof);
        EXPECT_EQ(r.data, BytesOf(content.substr(size_t(offset), 65536)));
    }
    // From here 200000 - 196608 = 3392 bytes are left, fewer than the limit, so the file's end and
    // not the clamp decides the length.
    ReadReply last = Read(file, 196608, 0xFFFFFFFFu);
    EXPECT_EQ(last.data, BytesOf(content.substr(196608)));
    EXPECT_TRUE(last.eof);
}

TEST_F(NfsReadWriteTest, ObjectsThatCannotBeReadOrWritten) {
    MakeFolder("folder");
    MakeFile("locked.txt", "keep");
    // Without a perm_options argument the given permissions replace the whole mode, which takes
    // every write bit away. The content has to be written before this.
    fs::permissions(Local("locked.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const Bytes folder = HandleBelow("folder");
    const Bytes locked = HandleBelow("locked.txt");
    // An id well past the next one to be given out, so that no object made in this test can answer
    // to it; the calls below expect status 70, stale.
    const Bytes stale = HandleWithId(files().NextFileId() + 100);

    ReadReply folderRead = Read(folder, 0, 10);
    EXPECT_EQ(folderRead.status, 13u);  // NFS3ERR_ACCES
    EXPECT_TRUE(folderRead.attributes);
    // The run-time error's text comes between the path and the status name.
    EXPECT_TRUE(std::regex_match(trace, std::regex(R"(.*READ T:\\share\\folder Permission denied ACCESS\n)"))) << trace;
    EXPECT_EQ(Read(stale, 0, 10).status, 70u);

    struct Case { const char* what; Bytes handle; uint32_t stable; uint32_t status; bool attributes; };
    const Case cases[] = {
        {"read-only, unstable", locked, kUnstable, 13, true},
        {"read-only, stable", locked, kFileSync, 13, true},
        {"folder", folder, kUnstable, 13, true},
        {"stale", stale, kUnstable, 70, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteReply w = Write(c.handle, 0, "lost", c.stable);
        EXPECT_EQ(w.status, c.status) << trace;
        // The refused writes to existing objects still report their state before and after. With a
        // stale handle there is no object to describe, so both halves are absent.
        EXPECT_EQ(w.wcc.sizeBefore.has_value(), c.attributes);
        EXPECT_EQ(w.wcc.after.has_value(), c.attributes);
    }
    EXPECT_EQ(OnDisk("locked.txt"), "keep");
    EXPECT_EQ(cmd().OpenStreamCount(), 0u) << "a refused write leaves no stream";

    CommitReply commit = Commit(stale);
    EXPECT_EQ(commit.status, 70u);
    EXPECT_EQ(trace.find("invalid"), std::string::npos) << trace;
}

TEST_F(NfsReadWriteTest, StableAndUnstableWritesThenCommitTwice) {
    MakeFile("f.txt");
    const Bytes file = HandleBelow("f.txt");

    WriteReply fileSync = Write(file, 0, "hello", kFileSync);
    ASSERT_EQ(fileSync.status, 0u) << trace;
    EXPECT_EQ(fileSync.count, 5u);
    EXPECT_EQ(fileSync.committed, kFileSync);
    EXPECT_EQ(OnDisk("f.txt"), "hello");
    // With no stream open beforehand, a stable write leaves none behind: the data is already
    // forced, and no COMMIT has to find it later.
    EXPECT_EQ(cmd().OpenStreamCount(), 0u);

    WriteReply dataSync = Write(file, 5, ",", kDataSync);
    EXPECT_EQ(dataSync.committed, kFileSync);

    WriteReply unstable = Write(file, 6, " world", kUnstable);
    ASSERT_EQ(unstable.status, 0u) << trace;
    EXPECT_EQ(unstable.count, 6u);
    EXPECT_EQ(unstable.committed, kUnstable);
    EXPECT_EQ(cmd().OpenStreamCount(), 1u);
    EXPECT_EQ(OnDisk("f.txt"), "hello, world") << "an unstable write is in the file at once";
    // A stable write of a file with a stream goes through it and forces it.
    EXPECT_EQ(Write(file, 0, "H", kFileSync).committed, kFileSync);

    // COMMIT forces the data and closes the write stream. The size is 5 for "hello", 1 for the
    // comma and 6 for " world", 12 in all; the "H" written over the first byte adds nothing.
    CommitReply first = Commit(file);
    EXPECT_EQ(first.status, 0u) << trace;
    ASSERT_TRUE(first.wcc.after);
    EXPECT_EQ(first.wcc.after->size, 12u);
    EXPECT_EQ(cmd().OpenStreamCount(), 0u);
    // The first COMMIT took the stream out of the table, so this one finds none and must still
    // answer OK, as a client may send a COMMIT again.
    CommitReply second = Commit(file);
    EXPECT_EQ(second.status, 0u) << "nothing is pending: " << trace;
    EXPECT_EQ(OnDisk("f.txt"), "Hello, world");

    // No flush failed in between, so stable writes, unstable writes and commits all carry one
    // verifier. A change here would make a client resend data that was not lost.
    for (const Bytes& verifier : {dataSync.verifier, unstable.verifier, first.verifier, second.verifier})
        EXPECT_EQ(verifier, fileSync.verifier);
    EXPECT_NE(fileSync.verifier, Bytes(8, 0));
}

TEST_F(NfsReadWriteTest, UnstableDataIsSeenByReadGetattrAndTheWriteReply) {
    MakeFile("grow.txt", "abc");
    const Bytes file = HandleBelow("grow.txt");
    const std::string tail(5000, 'z');
    // Starts at the old end, so the size goes from 3 to 3 + 5000 = 5003. No COMMIT follows:
    // GETATTR and READ below have to see the new size and data while the write stream is still
    // open.
    WriteReply w = Write(file, 3, tail, kUnstable);
    ASSERT_EQ(w.status, 0u) << trace;
    ASSERT_TRUE(w.wcc.sizeBefore && w.wcc.after);
    EXPECT_EQ(*w.wcc.sizeBefore, 3u);
    EXPECT_EQ(w.wcc.after->size, 5003u);

    std::optional<Attributes> attributes = GetAttr(file);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 5003u);

    ReadReply r = Read(file, 0, 8192);
    EXPECT_EQ(r.data, BytesOf("abc" + tail));
    EXPECT_TRUE(r.eof);
    ASSERT_TRUE(r.attributes);
    EXPECT_EQ(r.attributes->size, 5003u);
}

// A client may send COMMIT for a file whose stream was closed long ago or was never opened. The
// reply must be complete all the same, with both halves of the attributes and a verifier.
TEST_F(NfsReadWriteTest, CommitWithoutAnOpenStreamAnswersOk) {
    MakeFile("quiet.txt", "data");
    const Bytes file = HandleBelow("quiet.txt");
    CommitReply commit = Commit(file);
    EXPECT_EQ(commit.status, 0u) << trace;
    EXPECT_TRUE(commit.wcc.sizeBefore);
    EXPECT_TRUE(commit.wcc.after);
    EXPECT_EQ(commit.verifier.size(), 8u);
    // A later unstable write still opens the file as usual.
    EXPECT_EQ(Write(file, 4, "!", kUnstable).status, 0u);
    EXPECT_EQ(cmd().OpenStreamCount(), 1u);
    EXPECT_EQ(Commit(file).status, 0u);
    EXPECT_EQ(OnDisk("quiet.txt"), "data!");
}

TEST_F(NfsReadWriteTest, VerifierIsFixedWithinALoadAndNewInTheNext) {
    MakeFile("v.txt");
    const Bytes first = Write(HandleBelow("v.txt"), 0, "1", kUnstable).verifier;
    // The handle is looked up again for each call, and the COMMIT must answer with the verifier
    // the WRITE gave, as a client compares the two to decide whether its data survived.
    EXPECT_EQ(Commit(HandleBelow("v.txt")).verifier, first);
    Wire();  // the library unloaded and loaded again
    MakeFile("v.txt");
    const Bytes second = Write(HandleBelow("v.txt"), 0, "2", kUnstable).verifier;
    // Checked before the comparison: a refused WRITE leaves the verifier empty, and an empty one
    // would differ from the first and pass for a new one.
    ASSERT_EQ(second.size(), 8u);
    EXPECT_NE(second, first);
}

TEST_F(NfsReadWriteTest, ManyFilesWrittenWithoutCommitKeepTheStreamsBounded) {
    constexpr int kFiles = 100;
    // Length and fill letter both depend on the file's number, so data that lands in another file
    // is noticed. File 2 gets "file 2" and 26 times 'c', 32 bytes in all, of which the first pass
    // writes 16 and the second the other 16.
    auto content = [](int i) { return "file " + std::to_string(i) + std::string(size_t(i) * 13, char('a' + i % 26)); };
    for (int i = 0; i < kFiles; ++i) MakeFile("many/" + std::to_string(i));
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < kFiles; ++i) {
            // Two writes per file, the second pass after the file's stream was closed.
            const std::string text = content(i);
            // The second pass starts where the first one ended, so a reopened stream that
            // truncated its file or wrote at the wrong offset would spoil the first half.
            const size_t half = text.size() / 2;
            const std::string part = pass == 0 ? text.substr(0, half) : text.substr(half);
            WriteReply w = Write(HandleBelow("many/" + std::to_string(i)), pass == 0 ? 0 : half, part, kUnstable);
            ASSERT_EQ(w.status, 0u) << trace;
            EXPECT_LE(cmd().OpenStreamCount(), 64u);
        }
    // With 100 files and room for 64 write streams, at least 36 must have been closed on the way.
    // The exact count shows that the table stays full and gives up no more than it has to.
    EXPECT_EQ(cmd().OpenStreamCount(), 64u);
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(OnDisk("many/" + std::to_string(i)), content(i)) << i;
}

// Both kinds of stream have to be gone once the size has changed, and what was written through a
// write stream must be in the file before the cut, or the first four bytes would not be right.
TEST_F(NfsReadWriteTest, SizeChangeClosesTheStreamFirst) {
    for (Opener opener : {Opener::kWrite, Opener::kRead}) {
        SCOPED_TRACE(StreamKind(opener));
        const Bytes file = FileWithItsStream(opener, "cut.txt", "0123456789");
        // sattr3 with only the size set, no guard.
        const Bytes arguments = WithHandle(file).U32(0).U32(0).U32(0).U32(1).U64(4).U32(0).U32(0).U32(0).bytes;
        EXPECT_EQ(CallStatus(kSetAttr, arguments), 0u) << trace;
        EXPECT_EQ(cmd().OpenStreamCount(), 0u);
        EXPECT_EQ(OnDisk("cut.txt"), "0123");
        // The READ opens a stream of cut.txt again. It belongs to the same file that the next
        // round uses, so it does not add to the one stream expected there.
        EXPECT_EQ(Read(file, 0, 100).data, BytesOf("0123"));
    }
}

#ifdef __linux__
// Descriptors of this process still open on a file below `folder`, removed or not.
int DescriptorsBelow(const fs::path& folder) {
    int open = 0;
    // The links in /proc show resolved paths, so the folder is resolved too; the weak form also
    // accepts a folder that is already gone. The closing slash keeps "tree" from matching a
    // sibling such as "tree2".
    const std::string prefix = fs::weakly_canonical(folder).string() + "/";
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(fd.path(), error).string();
        // A removed file's link still begins with its old path, with a mark added at the end, so
        // comparing the prefix alone counts it as well. A descriptor closed between the listing
        // and this read gives an error and is left out.
        if (!error && target.compare(0, prefix.size(), prefix) == 0) ++open;
    }
    return open;
}
#endif

// Every case starts with three streams, of tree/a.txt, tree/sub/b.txt and other.txt, changes a
// name through the server and then counts which streams are left. The files touched must lose
// theirs, including those deep inside a renamed or removed folder, and other.txt must keep its
// own. Each round has to end with an empty table, as the next one counts from zero.
TEST_F(NfsReadWriteTest, NameChangesCloseTheStreamsOfTheFilesTheyTouch) {
    struct Case {
        const char* what;
        uint32_t procedure;
        std::string arguments;  // the names below the root: one, or "from>to"
        size_t closed;          // streams closed: a.txt's, or also b.txt's
        bool classic = false;   // under the classic namespace rules
    };
    const Case cases[] = {
        {"REMOVE of the file", kRemove, "tree/a.txt", 1},
        {"RENAME of the file", kRename, "tree/a.txt>moved.txt", 1},
        {"RENAME over the file", kRename, "spare.txt>tree/a.txt", 1},
        {"RENAME of the folder holding the files", kRename, "tree>moved", 2},
        {"RMDIR of the tree holding the files", kRmDir, "tree", 2, true},
    };
    for (Opener opener : {Opener::kWrite, Opener::kRead})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(StreamKind(opener));
        // The rules take effect when the program is wired, so it is wired again when a case needs
        // the other set. The last case is classic, as its RMDIR removes a folder that is not
        // empty; the first case of the next opener then switches back.
        if (c.classic != namespaceRules.classic) {
            namespaceRules.classic = c.classic;
            Wire();
        }
        // What an earlier case renamed would otherwise stand in the way of this one's targets.
        // This is done on the host, which is possible because the previous round left no stream
        // open.
        for (const char* left : {"tree", "moved", "moved.txt"}) fs::remove_all(Local(left));
        // Read streams find the data in place; write streams put it there.
        const std::string content = opener == Opener::kRead ? "unstable data" : "";
        MakeFile("tree/a.txt", content);
        MakeFile("tree/sub/b.txt", content);
        // Gets no stream of its own: it is the file renamed over tree/a.txt, and that rename must
        // close the stream of the file it replaces.
        MakeFile("spare.txt");
        MakeFile("other.txt", content);
        for (const char* name : {"tree/a.txt", "tree/sub/b.txt", "other.txt"}) {
            SCOPED_TRACE(name);
            OpenStreamBy(opener, HandleBelow(name), "unstable data");
        }
        ASSERT_EQ(cmd().OpenStreamCount(), 3u);

        // Appends one folder handle and one name, the form REMOVE, RMDIR and each half of RENAME
        // take. For "tree/a.txt" that is the handle of "tree" and "a.txt"; a path without a slash
        // goes with the root's handle. The writer is taken and returned by value, so a second call
        // can add to the result of the first.
        auto entryArgs = [this](XdrWriter w, const std::string& path) {
            const size_t slash = path.rfind('/');
            const Bytes folder = slash == std::string::npos ? rootHandle : HandleBelow(path.substr(0, slash));
            w.Opaque(folder.data(), uint32_t(folder.size()));
            return w.String(slash == std::string::npos ? path : path.substr(slash + 1));
        };
        const std::string names = c.arguments;
        const size_t arrow = names.find('>');
        // Without an arrow, find gives npos and substr takes the whole string. With
        // "tree/a.txt>moved.txt" the arrow is at 10, so the source is the first ten characters and
        // the target is appended after it, in the order RENAME expects.
        XdrWriter arguments = entryArgs(XdrWriter(), names.substr(0, arrow));
        if (arrow != std::string::npos) arguments = entryArgs(arguments, names.substr(arrow + 1));
        ASSERT_EQ(CallStatus(c.procedure, arguments.bytes), 0u) << trace;

        // The streams touched were forced and closed; other.txt keeps its own.
        EXPECT_EQ(cmd().OpenStreamCount(), 3u - c.closed);
#ifdef __linux__
        // The table's count alone would not show a stream dropped without being closed, so the
        // process's own descriptors are counted too. Both folders are looked at because the rename
        // moves one to the other; whichever is missing counts as 0.
        const int openInTree = DescriptorsBelow(Local("tree")) + DescriptorsBelow(Local("moved"));
        EXPECT_EQ(openInTree, c.closed == 2 ? 0 : 1) << "b.txt's only, when it was not touched";
#endif
        if (names == "tree/a.txt>moved.txt") {
            EXPECT_EQ(OnDisk("moved.txt"), "unstable data");
        }
        if (names == "tree>moved") {
            EXPECT_EQ(OnDisk("moved/a.txt"), "unstable data");
        }
        EXPECT_EQ(Commit(HandleBelow("other.txt")).status, 0u);
        // The file is still at this path only when the folder was neither renamed nor removed. In
        // the other cases its stream was already closed by the name change.
        if (fs::exists(Local("tree/sub/b.txt"))) {
            EXPECT_EQ(Commit(HandleBelow("tree/sub/b.txt")).status, 0u);
        }
        // COMMIT closes write streams; read streams stay until a name change.
        EXPECT_EQ(cmd().OpenStreamCount(), opener == Opener::kRead ? 3u - c.closed : 0u);
        // Read streams outlive COMMIT, so the files are removed through the server, which closes
        // them. Removing them on the host would leave the streams in the table for the next round.
        for (const char* name : {"other.txt", "tree/sub/b.txt"})
            if (fs::exists(Local(name))) {
                ASSERT_EQ(CallStatus(kRemove, entryArgs(XdrWriter(), name).bytes), 0u) << trace;
            }
        EXPECT_EQ(cmd().OpenStreamCount(), 0u);
    }
}

TEST_F(NfsReadWriteTest, ReadsKeepTheirFilesOpenWithinABoundOfTheirOwn) {
    // kRead is a number of files here and hides the procedure of that name inside this test; the
    // Read helper is outside its scope and still sends the procedure. With 30 files and 16 places,
    // each pass has to close streams to make room.
    constexpr size_t kWriters = 3, kReaders = 16, kRead = 30;
    for (size_t i = 0; i < kWriters; ++i) {
        MakeFile("w/" + std::to_string(i));
        ASSERT_EQ(Write(HandleBelow("w/" + std::to_string(i)), 0, "pending", kUnstable).status, 0u) << trace;
    }
    for (size_t i = 0; i < kRead; ++i) MakeFile("r/" + std::to_string(i), "content " + std::to_string(i));
    // Twice over: the second pass reopens files whose streams the bound closed.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < kRead; ++i) {
            const ReadReply r = Read(HandleBelow("r/" + std::to_string(i)), 0, 100);
            ASSERT_EQ(r.status, 0u) << trace;
            EXPECT_EQ(r.data, BytesOf("content " + std::to_string(i)));
            EXPECT_LE(cmd().OpenStreamCount(), kWriters + kReaders);
        }
    // 3 writers and 16 readers make 19. Read streams have a limit of their own, so the 60 reads
    // push out other readers and leave the uncommitted data of the writers alone.
    EXPECT_EQ(cmd().OpenStreamCount(), kWriters + kReaders) << "reading never pushes a writer out";
    // The file read last in the loop, so its stream is still in the table and the count must not
    // move.
    EXPECT_EQ(Read(HandleBelow("r/29"), 0, 100).status, 0u);
    EXPECT_EQ(cmd().OpenStreamCount(), kWriters + kReaders) << "a file read again uses its stream";
#ifdef __linux__
    EXPECT_EQ(DescriptorsBelow(Local("r")), int(kReaders));
#endif
    // Each COMMIT takes one write stream away, 19 - 3 = 16. Had a writer been pushed out earlier,
    // fewer would be closed here and the last count would not fit.
    for (size_t i = 0; i < kWriters; ++i) EXPECT_EQ(Commit(HandleBelow("w/" + std::to_string(i))).status, 0u);
    EXPECT_EQ(cmd().OpenStreamCount(), kReaders) << "the writers were still open for COMMIT to close";
}

TEST_F(NfsReadWriteTest, AReadStreamGivesWayToAWriteStream) {
    MakeFile("rw.txt", "abcdef");
    const Bytes file = HandleBelow("rw.txt");
    ASSERT_EQ(Read(file, 0, 100).data, BytesOf("abcdef"));
    ASSERT_EQ(cmd().OpenStreamCount(), 1u);
    // A stable write goes around the read stream, which stays.
    EXPECT_EQ(Write(file, 0, "A", kFileSync).committed, kFileSync) << trace;
    EXPECT_EQ(cmd().OpenStreamCount(), 1u);
    // The read stream was opened before the stable write changed the first byte, so this shows
    // that it does not hand out data it had kept from before.
    EXPECT_EQ(Read(file, 0, 100).data, BytesOf("Abcdef"));
    // An unstable write needs a write stream: it takes the read stream's place.
    EXPECT_EQ(Write(file, 1, "B", kUnstable).status, 0u) << trace;
    EXPECT_EQ(cmd().OpenStreamCount(), 1u);
    // Served while the write stream is in place. It must not add a read stream beside it, which
    // the empty table after the COMMIT confirms.
    EXPECT_EQ(Read(file, 0, 100).data, BytesOf("ABcdef"));
    EXPECT_EQ(Commit(file).status, 0u);
    EXPECT_EQ(cmd().OpenStreamCount(), 0u);
    EXPECT_EQ(OnDisk("rw.txt"), "ABcdef");
}

// Another program replaces a file (a new file renamed over it) while the
// table holds a stream of the old one: the old handle is stale, never the
// new file's, and the new file's own handle reaches it without the old
// stream. (On Windows the replacement itself is refused while the stream is
// open.)
TEST_F(NfsReadWriteTest, AStreamOfAReplacedFileIsNotUsed) {
    for (Opener opener : {Opener::kRead, Opener::kWrite}) {
        SCOPED_TRACE(StreamKind(opener));
        const Bytes file = FileWithItsStream(opener, "kept.txt", "old content");
        MakeFile("fresh.txt", "new content");
        std::error_code refused;
        // The overload with an error code is used because a refusal is the expected outcome on one
        // platform: it lands in `refused` and does not throw.
        fs::rename(Local("fresh.txt"), Local("kept.txt"), refused);
#ifdef _WIN32
        // Windows shares no deletion with an open file: while the stream
        // holds it, its name cannot be given to another file.
        EXPECT_TRUE(refused);
#else
        ASSERT_FALSE(refused) << refused.message();
#endif

        if (refused) {
            EXPECT_EQ(Read(file, 0, 100).data, BytesOf("old content"));
            fs::remove(Local("fresh.txt"));
            // Through the server, which closes its stream first.
            ASSERT_EQ(CallStatus(kRemove, LookupArgs(rootHandle, "kept.txt")), 0u) << trace;
            continue;
        }
        // The name now leads to another object, so the handle must fail even though the table may
        // still hold a stream of the file it once named. Writing through it by name would damage
        // the new file.
        EXPECT_EQ(Write(file, 0, "OLD", kFileSync).status, 70u) << "the replaced file's handle";
        const Bytes fresh = DoLookup(rootHandle, "kept.txt").handle;
        ASSERT_NE(fresh, file);
        EXPECT_EQ(Read(fresh, 0, 100).data, BytesOf("new content"));
        EXPECT_EQ(Write(fresh, 0, "NEW", kUnstable).status, 0u) << trace;
        EXPECT_EQ(Commit(fresh).status, 0u) << trace;
        EXPECT_EQ(OnDisk("kept.txt"), "NEW content") << "no write went to the replaced file";
        EXPECT_EQ(Read(fresh, 0, 100).data, BytesOf("NEW content"));
        // COMMIT closed the new file's write stream and the READ after it opened a read stream. A
        // count of one therefore means that the old file's stream has left the table.
        EXPECT_EQ(cmd().OpenStreamCount(), 1u) << "one stream, of the file the name leads to";
        EXPECT_EQ(Read(file, 0, 100).status, 70u);
    }
}

class NfsIdleStreamTest : public NfsReadWriteTest {
protected:
    // Set in the constructor, which gtest runs before SetUp, so the short time is in place when
    // the fixture sets the program up.
    NfsIdleStreamTest() { streamLimits.idle = std::chrono::milliseconds(50); }
};

TEST_F(NfsIdleStreamTest, AnIdleStreamIsForcedAndClosed) {
    MakeFile("idle.txt");
    const Bytes file = HandleBelow("idle.txt");
    // Twice: the sweeper ends with the last stream and starts again with the next.
    for (const std::string text : {"written", "again"})
    for (Opener opener : {Opener::kWrite, Opener::kRead}) {
        SCOPED_TRACE(StreamKind(opener));
        OpenStreamBy(opener, file, text);
        ASSERT_EQ(cmd().OpenStreamCount(), 1u);
        // Closed without any further call.
        for (int i = 0; i < 1000 && cmd().OpenStreamCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above gives up after about ten seconds, so a stream that is not closed fails
        // here and does not hang the test.
        EXPECT_EQ(cmd().OpenStreamCount(), 0u);
        // Compared by prefix because the second text is shorter: "again" written over "written"
        // leaves "againen", of which the first five characters are the ones just written.
        EXPECT_EQ(OnDisk("idle.txt").substr(0, text.size()), text);
    }
    EXPECT_EQ(Commit(file).status, 0u);
}

}  // namespace

namespace {

TEST_F(NfsReadWriteTest, WriteWithACountOtherThanItsDataOrAnUnknownStableModeIsGarbageAndWritesNothing) {
    MakeFile("f.txt", "0123456789");
    const Bytes file = HandleBelow("f.txt");
    struct Case { uint32_t count; uint32_t stable; const char* what; };
    const Case cases[] = {
        {10, kFileSync, "count above the data's length"},
        {2, kUnstable, "count below it"},
        {5, 3, "stable_how 3"},
        {5, 0xFFFFFFFFu, "stable_how far beyond"},
    };
    for (const Case& c : cases) {
        const Bytes arguments = WithHandle(file).U64(0).U32(c.count).U32(c.stable).String("abcde").bytes;
        // Call is used and not CallStatus, as the refusal comes at the RPC level, before there is
        // any NFS status to read. The five bytes sent are in themselves a valid write, so the
        // untouched file shows that the arguments are checked before anything is written.
        EXPECT_EQ(Call(kWrite, arguments), vantry::rpc::kCallGarbageArgs) << c.what;
        EXPECT_EQ(OnDisk("f.txt"), "0123456789") << c.what << ": nothing written";
    }
    EXPECT_EQ(cmd().OpenStreamCount(), 0u);
    EXPECT_EQ(Write(file, 0, "abcde", kDataSync).status, 0u) << "the same call with its true count";
    EXPECT_EQ(OnDisk("f.txt"), "abcde56789");
}

// Flushes that fail on demand, and the table's streams closed by the idle
// sweeper or by eviction (room for one write stream). Only a case that waits
// for the sweeper wires a short idle time, so no other case races it.
class NfsFailedFlushTest : public NfsReadWriteTest {
protected:
    // With room for one write stream, an unstable write of a second file is enough to push the
    // first one out. The long idle time keeps the sweeper from closing a stream, and so using up
    // the planned failure, before the test does.
    NfsFailedFlushTest() {
        streamLimits.idle = std::chrono::hours(1);
        streamLimits.writers = 1;
    }
    // The limit is read when the program is wired. Wiring starts a new load with a new verifier,
    // so files, handles and verifiers to be compared must be taken after this call.
    void WireWithIdle(std::chrono::milliseconds idle) {
        streamLimits.idle = idle;
        Wire();
    }
    void TearDown() override {
        // The planned failure belongs to the platform layer and not to the fixture, so one that
        // was not used up would hit a later flush. It is cleared before the base class takes
        // things down, as that may close streams.
        vantry::platform::FailFlushesForTesting(0, 0);
        NfsReadWriteTest::TearDown();
    }
    void WaitForNoStreams() {
        for (int i = 0; i < 1000 && cmd().OpenStreamCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(cmd().OpenStreamCount(), 0u);
    }
};

// A flush that fails while a stream is closed in the background has no call of its own to answer.
// The error has to be kept for the file and given to its next WRITE or COMMIT, once, and the
// verifier has to change at once so that clients resend what they had not seen committed. Each
// case picks who closes the stream, which error the flush gives and which call must report it.
TEST_F(NfsFailedFlushTest, AFailedDeferredFlushChangesTheVerifierAndAnswersTheFilesNextWriteOrCommit) {
    using vantry::platform::FailFlushesForTesting;
    enum class Closer { kIdleSweeper, kEviction, kSizeChange };
    enum class Next { kWrite, kCommit };
    struct Case { Closer closer; int error; uint32_t status; Next next; const char* what; };
    const Case cases[] = {
        {Closer::kIdleSweeper, vantry::platform::kCrtIo, 5, Next::kCommit, "sweeper, IO, COMMIT"},
        {Closer::kEviction, vantry::platform::kCrtNoSpace, 28, Next::kWrite, "eviction, NOSPC, WRITE"},
        {Closer::kSizeChange, vantry::platform::kCrtQuota, 69, Next::kCommit, "before a size change, DQUOT, COMMIT"},
        {Closer::kEviction, vantry::platform::kCrtQuota, 69, Next::kCommit, "eviction, DQUOT, COMMIT"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WireWithIdle(c.closer == Closer::kIdleSweeper ? std::chrono::milliseconds(50) : std::chrono::hours(1));
        // Each round uses names of its own, so neither a stream nor an error kept from an earlier
        // case can belong to the file under test.
        const std::string name = "f" + std::to_string(n++);
        MakeFile(name);
        MakeFile("other" + name);
        const Bytes file = HandleBelow(name);
        const WriteReply first = Write(file, 0, "unstable", kUnstable);
        ASSERT_EQ(first.status, 0u) << trace;
        // One failure, armed after the first write and before the close, so that the flush made by
        // the closer is the one it hits. Later flushes succeed again.
        FailFlushesForTesting(c.error, 1);
        switch (c.closer) {
            case Closer::kIdleSweeper: WaitForNoStreams(); break;
            case Closer::kEviction: {
                // The table has room for one writer, so this write closes the first file's stream
                // and runs into the failed flush. It must succeed, as the error concerns another
                // file, and already carry the new verifier.
                const WriteReply other = Write(HandleBelow("other" + name), 0, "x", kUnstable);
                ASSERT_EQ(other.status, 0u) << "a write of another file is not told";
                EXPECT_NE(other.verifier, first.verifier) << "made under the new verifier";
                break;
            }
            case Closer::kSizeChange:
                // The stream is flushed and closed before the size is set to 20. That flush fails,
                // yet SETATTR answers OK and the error waits for the COMMIT below.
                ASSERT_EQ(CallStatus(kSetAttr, WithHandle(file).U32(0).U32(0).U32(0).U32(1).U64(20).U32(0).U32(0)
                                                  .U32(0).bytes),
                          0u) << trace;
                break;
        }
        if (c.next == Next::kWrite) {
            // Aimed at offset 8, just behind the first write, so the two checks below can tell the
            // earlier data, which must stay, from this data, which must not arrive.
            const WriteReply refused = Write(file, 8, "more", kUnstable);
            EXPECT_EQ(refused.status, c.status) << trace;
            EXPECT_EQ(OnDisk(name).substr(0, 8), "unstable");
            EXPECT_EQ(OnDisk(name).find("more"), std::string::npos) << "the refused write wrote nothing";
        } else {
            EXPECT_EQ(Commit(file).status, c.status) << trace;
        }
        // Told once; then the file is written and committed under a new verifier,
        // so the client resends what it saw written under the old one.
        const WriteReply again = Write(file, 0, "unstable", kUnstable);
        ASSERT_EQ(again.status, 0u) << trace;
        EXPECT_NE(again.verifier, first.verifier);
        const CommitReply committed = Commit(file);
        ASSERT_EQ(committed.status, 0u) << trace;
        // The failure was told and is used up, so the verifier settles: WRITE and COMMIT agree
        // again, and the client can take its data as safe on disk.
        EXPECT_EQ(committed.verifier, again.verifier);
        EXPECT_EQ(Commit(HandleBelow("other" + name)).status, 0u) << "no other file was told";
    }
}

TEST_F(NfsFailedFlushTest, AFailedFlushOfCommitOrAStableWriteIsAnsweredAtOnceWithANewVerifier) {
    using vantry::platform::FailFlushesForTesting;
    MakeFile("f.txt");
    const Bytes file = HandleBelow("f.txt");
    const WriteReply first = Write(file, 0, "abc", kUnstable);
    ASSERT_EQ(first.status, 0u);
    FailFlushesForTesting(vantry::platform::kCrtIo, 1);
    EXPECT_EQ(Commit(file).status, 5u);
    // The first COMMIT reported the error itself, so nothing is kept for later and this one
    // succeeds. The changed verifier is what tells the client to write "abc" again.
    const CommitReply retried = Commit(file);
    ASSERT_EQ(retried.status, 0u) << "told once, by the COMMIT itself";
    EXPECT_NE(retried.verifier, first.verifier);

    const WriteReply unstable = Write(file, 0, "def", kUnstable);
    ASSERT_EQ(unstable.status, 0u);
    FailFlushesForTesting(vantry::platform::kCrtNoSpace, 1);
    // Goes through the stream that already holds the unstable "def", so one failed flush covers
    // both writes. This call answers the error for its own data; the other write was acknowledged
    // before and can be called back only by a new verifier.
    EXPECT_EQ(Write(file, 3, "ghi", kFileSync).status, 28u);
    const WriteReply after = Write(file, 0, "def", kUnstable);
    ASSERT_EQ(after.status, 0u);
    EXPECT_NE(after.verifier, unstable.verifier) << "the unstable data before the stable write was not forced";
}

// The write-back a stream starts every few bytes here: a failed start may have
// lost unstable data, so the WRITE that made it answers the error and what
// follows is under a new verifier; a COMMIT then forces all that is there.
TEST_F(NfsFailedFlushTest, AFailedStartOfTheWriteBackIsAnsweredByItsWriteUnderANewVerifier) {
    using vantry::platform::FailFlushesForTesting;
    struct Case { int error; uint32_t status; const char* what; };
    const Case cases[] = {
        {vantry::platform::kCrtIo, 5, "IO"},
        {vantry::platform::kCrtNoSpace, 28, "NOSPC"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A stream starts writing back after every 8 bytes here, so two small writes are enough to
        // reach the point where the start can fail.
        streamLimits.writeBackEvery = 8;
        Wire();
        const std::string name = "f" + std::to_string(n++);
        MakeFile(name);
        const Bytes file = HandleBelow(name);
        const WriteReply first = Write(file, 0, "unstabl", kUnstable);  // 7 bytes: no write-back yet
        ASSERT_EQ(first.status, 0u) << trace;
        FailFlushesForTesting(c.error, 1);
        // 7 + 6 = 13 bytes pass the threshold of 8, so this write starts the write-back and meets
        // the planned failure. The error is known while the call is still being answered, so it is
        // not put off to the next one.
        EXPECT_EQ(Write(file, 7, "e data", kUnstable).status, c.status) << "crosses 8 bytes: " << trace;
        // Sends all 13 bytes again, as a client would after an error and a new verifier. It passes
        // the threshold as well, but the single failure is used up and the start succeeds.
        const WriteReply again = Write(file, 0, "unstable data", kUnstable);
        ASSERT_EQ(again.status, 0u) << trace;
        EXPECT_NE(again.verifier, first.verifier) << "the client resends what it has not seen committed";
        const CommitReply committed = Commit(file);
        ASSERT_EQ(committed.status, 0u) << trace;
        EXPECT_EQ(committed.verifier, again.verifier);
        EXPECT_EQ(OnDisk(name), "unstable data");
    }
}

}  // namespace

#ifndef _WIN32
namespace {

// A disk that fills: a small tmpfs mounted in the share (root only; skipped elsewhere).
class NfsFullDiskTest : public NfsReadWriteTest {
protected:
    // The base class has to set up the share first, as the folder that serves as mount point lies
    // inside it. The flag is set after the mount has succeeded, so a skipped test unmounts
    // nothing.
    void SetUp() override {
        NfsReadWriteTest::SetUp();
        MakeFolder("small");
        if (mount("tmpfs", Local("small").c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << "): the full disk is not shown";
        mounted_ = true;
    }
    // gtest calls this after a skipped SetUp too, hence the check of the flag. The mount is taken
    // away before the base class's own teardown.
    void TearDown() override {
        // Detached: a stream of the table may still hold a file in it.
        if (mounted_) umount2(Local("small").c_str(), MNT_DETACH);
        NfsReadWriteTest::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(NfsFullDiskTest, WritesToAFullDiskAnswerNoSpaceAndFsStatShowsIt) {
    MakeFile("small/f.bin");
    const Bytes file = HandleBelow("small/f.bin");
    // Eight chunks make 262144 bytes, the whole size of the disk, so the loop below, with up to 64
    // tries or 2 MiB, is sure to fill it.
    const std::string chunk(32768, 'd');
    uint64_t offset = 0;
    uint32_t status = 0;
    Bytes verifier;
    for (int i = 0; i < 64 && status == 0; ++i) {
        const WriteReply w = Write(file, offset, chunk, kUnstable);
        status = w.status;
        if (status == 0) {
            // Moves on by what the server says it took and not by the chunk's length, so a write
            // accepted in part is continued at the right place and the offset equals the bytes
            // acknowledged.
            offset += w.count;
            verifier = w.verifier;
        }
    }
    EXPECT_EQ(status, 28u) << "NOSPC, never OK for data that did not go in";
    EXPECT_GT(offset, 0u);
    EXPECT_LE(offset, 256u * 1024);
    const CommitReply committed = Commit(file);
    ASSERT_EQ(committed.status, 0u) << "what was acknowledged is in the file";
    // A write refused for lack of space is not a failed flush: data acknowledged earlier is not
    // lost, so the verifier must stay the one the last good WRITE carried.
    EXPECT_EQ(committed.verifier, verifier);
    // Equal to the acknowledged bytes, so the refused write left no part of its data at the end of
    // the file.
    EXPECT_EQ(fs::file_size(Local("small/f.bin")), offset);
    EXPECT_EQ(OnDisk("small/f.bin"), std::string(size_t(offset), 'd'));

    ASSERT_EQ(CallStatus(kFsStat, WithHandle(HandleBelow("small")).bytes), 0u);
    // Also moves the reader past the attributes to the six counters, which the checks below take
    // in wire order: three in bytes, then three in files.
    ASSERT_TRUE(ReadPostOpAttr(reply));
    struct statvfs volume {};
    // Asked of the host after the server's answer with no write in between, so the figures can be
    // compared exactly. Blocks are counted in units of f_frsize and are multiplied by it; the file
    // counts are compared as they are.
    ASSERT_EQ(statvfs(Local("small").c_str(), &volume), 0);
    EXPECT_EQ(reply.U64(), uint64_t(volume.f_blocks) * volume.f_frsize) << "tbytes: the small disk's own";
    EXPECT_EQ(reply.U64(), uint64_t(volume.f_bfree) * volume.f_frsize) << "fbytes";
    EXPECT_EQ(reply.U64(), uint64_t(volume.f_bavail) * volume.f_frsize) << "abytes";
    EXPECT_EQ(reply.U64(), uint64_t(volume.f_files));
    EXPECT_EQ(reply.U64(), uint64_t(volume.f_ffree));
    EXPECT_EQ(reply.U64(), uint64_t(volume.f_favail));
}

}  // namespace
#endif
