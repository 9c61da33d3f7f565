// Sharing and MOUNT through the shipped library.
#include <nfsc/libnfs.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "library_fixture.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

// Plays both sides of the library: the host, which starts the server and shares folders through
// the C API, and the client, which asks for them with raw RPC calls, libnfs or nfs-ls. A test
// usually starts the server on a base folder, shares an item lying beside it, mounts by path and
// compares the status, the handle or the events. Events reach the host through a plain callback
// with no parameter for a test's state, so they are gathered in a global list. The mutex guards
// that list because the server may report while the test reads.
std::mutex gMutex;
std::vector<std::string> gEvents;
// The text is copied into a string of our own, so the list does not depend on the library's buffer
// after the callback returns.
int32_t Record(const char* text) {
    std::lock_guard lock(gMutex);
    gEvents.emplace_back(text);
    return 0;
}
// Gives a copy made under the lock, so a test can examine it while further events may arrive.
std::vector<std::string> Events() {
    std::lock_guard lock(gMutex);
    return gEvents;
}

// A base folder of the test's own; C: is / unless VANTRY_DRIVES says otherwise.
class SharesTest : public LibraryTest {
protected:
    void SetUp() override {
        ::unsetenv("VANTRY_DRIVES");
        // The process id keeps test programs running side by side apart; leftovers under a reused
        // id are removed first.
        base = fs::temp_directory_path() / ("vantry-shares-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "share");
        // A sibling of the base folder, not a child: a client can reach it only if it is shared,
        // and it needs its own removal in TearDown.
        item = base.string() + "-item";
        fs::create_directories(item);
        std::ofstream(item / "note.txt") << "note";
        // The list is global and would otherwise still hold the events of the test before.
        gEvents.clear();
        LibraryTest::SetUp();
    }
    void TearDown() override {
        LibraryTest::TearDown();
        fs::remove_all(base);
        fs::remove_all(item);
    }
    // "/tmp/x" becomes "C:\tmp\x", which names the same folder as long as C: stands for the root.
    static std::string Drive(const fs::path& p) {
        std::string s = "C:" + p.string();
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }
    // Widens byte by byte, which gives correct UTF-16 for ASCII text only.
    std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
    int64_t Share(const std::string& name, const std::string& real, const std::string& sharePath) {
        return api.Share(Wide(name).c_str(), Wide(real).c_str(), Wide(sharePath).c_str());
    }
    // Sends one MOUNT call on a connection of its own. Procedure 1 is MNT and 3 is UMNT; both take
    // just the path. The version matters to the reader of the reply, as the handle is laid out
    // differently in version 1.
    std::optional<Reply> Mount(uint16_t port, uint32_t procedure, const std::string& path, uint32_t version = 3) {
        RpcClient client(port);
        return client.Call(MakeCall(9, 100005, version, procedure, XdrWriter().String(path).bytes));
    }

    // The paths EXPORT lists, each for the group "*".
    std::vector<std::string> ExportedPaths(uint16_t port) {
        RpcClient client(port);
        // Procedure 5 is EXPORT.
        auto listed = client.Call(MakeCall(1, 100005, 3, 5));
        EXPECT_TRUE(listed);
        if (!listed) return {};
        XdrReader body = listed->Body();
        std::vector<std::string> paths;
        // An XDR list: a 1 comes before each entry and a 0 ends it. Every entry holds a path and
        // an inner list of groups in the same form, here 1, "*", 0.
        while (body.U32() == 1) {
            paths.push_back(body.String());
            EXPECT_EQ(body.U32(), 1u);
            EXPECT_EQ(body.String(), "*");
            EXPECT_EQ(body.U32(), 0u);
        }
        return paths;
    }

    fs::path base, item;
};

TEST_F(SharesTest, ShareAndUnshareWorkOnlyWhileRunning) {
    // Before the start both calls are refused, each with a code of its own: 7 for Share, 17 for
    // Unshare.
    EXPECT_EQ(Share("n", Drive(item), "\\share\\n"), 7);
    EXPECT_EQ(api.Unshare(u"\\share\\n"), 17);
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    EXPECT_EQ(Share("n", Drive(item), "\\share\\n"), 0);
    EXPECT_EQ(Share("n", Drive(item), "/share/n"), 15) << "converted to the same share path";
    // A network path is no real path the library takes, so the refusal differs from that for a
    // share path already in use.
    EXPECT_EQ(Share("n", "\\\\server\\x", "\\share\\m"), 16);
    EXPECT_EQ(api.Unshare(u"\\share\\n"), 0);
    // The first Unshare removed the share, so a second one finds nothing and says so with 21.
    EXPECT_EQ(api.Unshare(u"\\share\\n"), 21);
    StopServer();
    EXPECT_EQ(Share("n", Drive(item), "\\share\\n"), 7);
}

TEST_F(SharesTest, StartRefusesRootsThatAreNoFolderBelowTheBase) {
    uint16_t port = FreePort();
    struct Case { std::string baseFolder; const char* root; };
    // "\" would be the base folder itself and "\..\" its parent. The last case repeats the step
    // upwards with a base in native form.
    for (const Case& c : {Case{Drive(base) + "\\", "\\"}, Case{Drive(base) + "\\", "\\..\\"},
                          Case{base.string() + "/", "\\..\\"}}) {
        // Init accepts each of these bases, so the refusal comes from the root given to Start.
        ASSERT_EQ(api.Init("127.0.0.1", port, c.baseFolder.c_str()), 0);
        EXPECT_EQ(api.Start(c.root, "/"), 4) << "base '" << c.baseFolder << "' root '" << c.root << "'";
    }
    EXPECT_STREQ(api.GetVantryServerErrorInfo(4), "[Start]Call Mount-Export path failed");
}

// A base folder in no form the system takes would give a server whose every
// handle is unreachable: Init refuses it, with the code of its only failure.
TEST_F(SharesTest, InitTakesBaseFoldersInDriveOrNativeFormOnly) {
    uint16_t port = FreePort();
    struct Case { std::string baseFolder; int32_t code; };
    // Accepted are a drive path and a native absolute path, with or without the final slash.
    // Refused are an empty, a relative and a network path, and a lone backslash.
    const Case cases[] = {
        {Drive(base) + "\\", 0}, {base.string() + "/", 0}, {base.string(), 0},
        {"", 1}, {"base/relative", 1}, {"\\\\server\\share\\", 1}, {"\\", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(api.Init("127.0.0.1", port, c.baseFolder.c_str()), c.code) << c.baseFolder;
    EXPECT_EQ(api.Init("127.0.0.1", port, nullptr), 1);
    ::setenv("VANTRY_DRIVES", "D=/nonexistent-drive", 1);
    // The same native path was accepted above. With D: as the only drive it lies below none, and
    // the change counts although the library is already loaded.
    EXPECT_EQ(api.Init("127.0.0.1", port, (base.string() + "/").c_str()), 1) << "below no mapped drive";
    ::unsetenv("VANTRY_DRIVES");
}

// An ordinary POSIX base folder and real path serve the client, and name the
// same items as their drive forms.
TEST_F(SharesTest, NativePathsServeTheSameItemsAsDriveForms) {
    ServerPorts ports = StartServer("\\share\\", "/vantry", base.string() + "/");
    ASSERT_NE(ports.mount, 0);
    fs::create_directory(base / "share" / "item");  // the placeholder a host keeps for a top-level item
    // One folder shared twice, in native form with a final slash and in drive form without one, to
    // compare the handles below.
    ASSERT_EQ(Share("item", item.string() + "/", "\\share\\item"), 0);
    ASSERT_EQ(Share("again", Drive(item), "\\share\\again"), 0);
    EXPECT_EQ(Share("rel", "relative/item", "\\share\\rel"), 16);
    ::setenv("VANTRY_DRIVES", "D=/nonexistent-drive", 1);
    EXPECT_EQ(Share("nodrive", item.string(), "\\share\\nodrive"), 16) << "below no mapped drive";
    ::unsetenv("VANTRY_DRIVES");

    // Failures come back as text, so that a failed comparison tells which kind it was.
    auto handleOf = [&](const std::string& path) {
        auto reply = Mount(ports.mount, 1, path);
        if (!reply) return std::string("<no reply>");
        XdrReader body = reply->Body();
        if (body.U32() != 0) return std::string("<refused>");
        return body.String();
    };
    const std::string native = handleOf("\\share\\item"), drive = handleOf("\\share\\again");
    // Checked before the comparison, as two refusals would also be equal to each other.
    EXPECT_EQ(native.size(), 64u);
    EXPECT_EQ(native, drive) << "one item, one file handle";

    // The skip stands after the handle checks, so those run even where the tool is missing.
    if (RunCommand("command -v nfs-ls").status != 0) GTEST_SKIP() << "nfs-ls is not installed";
    const std::string url = "nfs://127.0.0.1/vantry?version=3&nfsport=" + std::to_string(ports.nfs) +
                            "&mountport=" + std::to_string(ports.mount);
    CommandResult listed = RunCommand("nfs-ls -R '" + url + "'");
    ASSERT_EQ(listed.status, 0) << listed.output;
    // The 4 is the size of "note". The placeholder folder in the share is empty, so this line can
    // only come from the real folder.
    EXPECT_NE(listed.output.find(" 4 item/note.txt"), std::string::npos) << listed.output;
}

TEST_F(SharesTest, ClientMountsTheAliasAndASharedItemAndTheHostHearsOfIt) {
    ServerPorts ports = StartServer("\\share\\", "/vantry", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    api.SetCallbackFunction(Record);
    ASSERT_EQ(Share("item", Drive(item), "\\share\\item"), 0);

    // The root is listed under its alias, the item under its share path.
    EXPECT_EQ(ExportedPaths(ports.mount), (std::vector<std::string>{"/vantry", "\\share\\item"}));

    auto root = Mount(ports.mount, 1, "/vantry");
    ASSERT_TRUE(root);
    XdrReader rootBody = root->Body();
    EXPECT_EQ(rootBody.U32(), 0u);
    // In version 3 the handle follows as a length word and its bytes.
    EXPECT_EQ(rootBody.U32(), 64u);
    auto itemMount = Mount(ports.mount, 1, "\\share\\item", 1);
    ASSERT_TRUE(itemMount);
    XdrReader itemBody = itemMount->Body();
    EXPECT_EQ(itemBody.U32(), 0u);
    // Version 1 has a handle of fixed size without a length word, so nothing but its 32 bytes
    // follows the status.
    EXPECT_EQ(itemBody.Remaining(), 32u) << "version 1 handle";
    auto outside = Mount(ports.mount, 1, "/vantry/../../etc");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->Body().U32(), 13u);
    ASSERT_TRUE(Mount(ports.mount, 3, "/vantry"));

    std::vector<std::string> events = Events();
    // Two mounts and one unmount. Neither the EXPORT call nor the refused path may leave an event.
    ASSERT_EQ(events.size(), 3u);
    std::string escapedItem = Drive(item);
    // Doubles each backslash, as JSON writes it: C:\tmp becomes C:\\tmp. Stepping by 2 passes the
    // inserted one as well; a step of 1 would find it again and never finish.
    for (size_t at = 0; (at = escapedItem.find('\\', at)) != std::string::npos; at += 2) escapedItem.insert(at, 1, '\\');
    // The host hears the share path of the root, not the alias the client asked for.
    EXPECT_EQ(events[0], R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\share" })");
    EXPECT_EQ(events[1], R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\\\?\\)" + escapedItem + R"(" })");
    EXPECT_EQ(events[2], R"({ "type" : "Umount" , "ip" : "127.0.0.1" , "point" : "\\share"  })");
}

// Every form of the Mount event's point a host receives: the root virtual
// path for the alias, the long drive form for an item's share path, and the
// virtual path of what was reached for a path below the alias (an item's
// name, a folder below it, a folder of the root local folder).
TEST_F(SharesTest, MountEventNamesWhatEachFormOfPathReached) {
    fs::create_directories(item / "sub");
    fs::create_directories(base / "share" / "item");  // the placeholder
    fs::create_directories(base / "share" / "plain");
    ServerPorts ports = StartServer("\\share\\", "/vantry", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    ASSERT_EQ(Share("item", Drive(item), "\\share\\item"), 0);
    api.SetCallbackFunction(Record);
    std::string longItem = "\\\\?\\" + Drive(item);
    struct Case { std::string path, point; };
    const Case cases[] = {
        {"/vantry", "\\share"},
        {"\\share\\item", longItem},
        {"/vantry/item", "\\share\\item"},
        {"/vantry/item/sub", "\\share\\item\\sub"},
        {"/vantry/plain", "\\share\\plain"},
    };
    for (const Case& c : cases) {
        gEvents.clear();
        auto reply = Mount(ports.mount, 1, c.path);
        ASSERT_TRUE(reply) << c.path;
        EXPECT_EQ(reply->Body().U32(), 0u) << c.path;
        std::string escaped = c.point;
        for (size_t at = 0; (at = escaped.find('\\', at)) != std::string::npos; at += 2) escaped.insert(at, 1, '\\');
        EXPECT_EQ(Events(), std::vector<std::string>{R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : ")" +
                                                      escaped + R"(" })"})
            << c.path;
    }
}

// Hex of the UTF-8 bytes of a text, as the JSON check below prints values.
std::string Hex(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The bytes must be unsigned: a negative char would give a negative index. 0xC3 gives "c3".
    for (unsigned char c : text) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// Parses each event (one a line) with Python's strict JSON parser and gives,
// per event, its keys in order with the hex of their decoded values.
std::vector<std::string> ParsedByPython(const std::vector<std::string>& events, const fs::path& scratch) {
    const fs::path eventsFile = scratch / "events.jsonl";
    // One event a line, so a raw line break inside an event would split it and fail the parser.
    std::ofstream(eventsFile, std::ios::binary) << [&] {
        std::string all;
        for (const std::string& event : events) all += event + "\n";
        return all;
    }();
    // Only single quotes inside, because the shell command wraps the script in double quotes. The
    // pairs hook keeps the keys in their order, and repeated ones too, where a dict would hide
    // them. Printing hex keeps control characters out of the output that is split into lines.
    const char* script =
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
        "    pairs = json.loads(line, strict=True, object_pairs_hook=lambda p: p)\n"
        "    print(' '.join(k + '=' + v.encode('utf-8').hex() for k, v in pairs))\n";
    CommandResult parsed = RunCommand("python3 -c \"" + std::string(script) + "\" " + eventsFile.string());
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    std::vector<std::string> lines;
    std::istringstream in(parsed.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(SharesTest, EveryEventIsJsonThatAStrictParserReads) {
    if (RunCommand("command -v python3").status != 0) GTEST_SKIP() << "python3 is not installed";
    // Names a client can mount on POSIX: a quote, control characters, a byte that is no UTF-8.
    const std::vector<std::string> names = {"a\"b", "tab\tand\x01", "bad\xFF", "caf\xC3\xA9"};
    // The folders must exist, or MNT would refuse the names and no event would come.
    for (const std::string& name : names) fs::create_directories(base / "share" / name);
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    api.SetCallbackFunction(Record);
    { RpcClient connect(ports.portmap); ASSERT_TRUE(connect.Call(MakeCall(1, 100000, 2, 0))); }
    for (const std::string& name : names) {
        auto mounted = Mount(ports.mount, 1, "/" + name);
        ASSERT_TRUE(mounted);
        EXPECT_EQ(mounted->Body().U32(), 0u) << name;
        ASSERT_TRUE(Mount(ports.mount, 3, "/" + name));
    }

    std::vector<std::string> events = Events();
    // One Connect from the call to the portmap port, then a Mount and an Umount for each of the
    // four names: 9. The connections to the mount port add none.
    ASSERT_EQ(events.size(), 1 + 2 * names.size());
    std::vector<std::string> parsed = ParsedByPython(events, base);
    ASSERT_EQ(parsed.size(), events.size());
    // Searching backwards from position 0 tests for a prefix; the client's port at the end changes
    // with each run.
    EXPECT_EQ(parsed[0].rfind("type=" + Hex("Connect") + " ip=" + Hex("127.0.0.1") + " port=", 0), 0u) << parsed[0];
    for (size_t i = 0; i < names.size(); ++i) {
        std::string point = "\\share\\" + names[i];
        if (names[i] == "bad\xFF") point = "\\share\\bad\xEF\xBF\xBD";  // the replacement character
        for (const char* type : {"Mount", "Umount"}) {
            // Event 0 is the Connect. For the second name, i = 1, Mount is at 3 and Umount at 4.
            const std::string& line = parsed[1 + 2 * i + (type[0] == 'U')];
            EXPECT_EQ(line, "type=" + Hex(type) + " ip=" + Hex("127.0.0.1") + " point=" + Hex(point)) << events[1 + 2 * i];
        }
    }
}

TEST_F(SharesTest, MntAnswersWhatIsWrongWithARequestAndOnlyThen) {
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    api.SetCallbackFunction(Record);
    struct Case { const char* what; std::string path; uint32_t status; };
    // The length is given for the second path because a NUL would end the text. The third has 1025
    // bytes with its slash, one more than allowed.
    const Case cases[] = {
        {"missing", "/no/such/thing", 2},                       // MNT3ERR_NOENT
        {"NUL inside", std::string("/\0/..", 4), 13},          // MNT3ERR_ACCES
        {"over 1024 bytes", "/" + std::string(1024, 'n'), 63},  // MNT3ERR_NAMETOOLONG
        {"step out", "/../..", 13},
    };
    for (const Case& c : cases) {
        auto reply = Mount(ports.mount, 1, c.path);
        ASSERT_TRUE(reply) << c.what;
        XdrReader body = reply->Body();
        EXPECT_EQ(body.U32(), c.status) << c.what;
        // A refusal consists of the status alone, with no handle after it.
        EXPECT_EQ(body.Remaining(), 0u) << c.what;
    }
    EXPECT_TRUE(Events().empty()) << "no event for a refused request";
}

// Every spelling of an export path mounts the object its plain form mounts,
// whatever came before it, and the Mount event names the plain form's
// point; a spelling with a "." component is refused. Before, "///s3" passed
// the alias's key and mounted the empty placeholder in the staging folder,
// and later plain mounts of other items failed.
TEST_F(SharesTest, EverySpellingOfAnExportPathMountsWhatItsPlainFormMounts) {
    fs::create_directories(base / "share" / "s3");  // the placeholder a host makes
    fs::create_directories(item / "sub");
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    ASSERT_EQ(Share("s3", Drive(item), "\\share\\s3"), 0);
    api.SetCallbackFunction(Record);
    struct Mounted { uint32_t status = 0; std::vector<uint8_t> body; std::string event; };
    auto mountOnce = [&](const std::string& path) {
        Mounted m;
        const size_t eventsBefore = Events().size();
        auto reply = Mount(ports.mount, 1, path);
        EXPECT_TRUE(reply) << path;
        if (!reply) return m;
        XdrReader body = reply->Body();
        m.status = body.U32();
        m.body = body.Fixed(body.Remaining());
        const std::vector<std::string> events = Events();
        if (events.size() > eventsBefore) m.event = events.back();
        return m;
    };
    struct Case { const char* plain; std::vector<const char*> spellings; };
    const Case cases[] = {
        {"/s3", {"///s3", "//s3", "////s3/", "\\s3", "/s3//", "\\\\\\s3\\"}},
        {"/s3/sub", {"///s3//sub", "\\s3\\sub\\"}},
        {"\\share\\s3", {"/share/s3", "//share//s3", "///share\\s3/"}},
        {"/", {"//", "///", "\\"}},
    };
    // The spellings first: none may leave anything that changes the plain mounts after them.
    std::vector<std::vector<Mounted>> spelt;
    for (const Case& c : cases) {
        spelt.emplace_back();
        for (const char* spelling : c.spellings) spelt.back().push_back(mountOnce(spelling));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Mounted plain = mountOnce(cases[i].plain);
        ASSERT_EQ(plain.status, 0u) << cases[i].plain;
        ASSERT_FALSE(plain.event.empty()) << cases[i].plain;
        for (size_t j = 0; j < spelt[i].size(); ++j) {
            const char* spelling = cases[i].spellings[j];
            EXPECT_EQ(spelt[i][j].status, 0u) << spelling;
            EXPECT_EQ(spelt[i][j].body, plain.body) << spelling << " mounts another handle than " << cases[i].plain;
            EXPECT_EQ(spelt[i][j].event, plain.event) << spelling;
        }
    }
    EXPECT_EQ(mountOnce("///s3").event, R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\share\\s3" })");
    for (const char* refused : {"///./s3", "//s3/.", "\\.\\s3\\"}) {
        const Mounted m = mountOnce(refused);
        EXPECT_EQ(m.status, 13u) << refused;
        EXPECT_TRUE(m.event.empty()) << refused;
    }
    EXPECT_TRUE(fs::is_empty(base / "share" / "s3")) << "nothing reached the placeholder";
}

// The staging folder (the base folder with the root share path) holds the
// placeholders of every item: shared, a client's REMOVE or RMDIR in it would
// take other items' placeholders. Every spelling of it, and of anything in
// it, is refused with a code of its own, and nothing is exported; a
// neighbour whose name merely begins the same is shared as any folder.
TEST_F(SharesTest, TheStagingFolderAndWhatLiesInItCannotBeShared) {
    fs::create_directories(base / "share" / "s3" / "deeper");
    fs::create_directories(base / "shared");
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    ASSERT_EQ(Share("s3", Drive(item), "\\share\\s3"), 0);
    const std::vector<std::string> exportedBefore = ExportedPaths(ports.mount);
    struct Case { std::string realPath; int64_t code; };
    const Case cases[] = {
        {Drive(base / "share"), 28},
        {Drive(base / "share") + "\\", 28},
        {(base / "share").string(), 28},  // the host's own form
        {(base / "share").string() + "/", 28},
        {"\\\\?\\" + Drive(base / "share"), 28},
        {Drive(base) + "/share", 28},
        {Drive(base) + "\\\\share", 28},
        {Drive(base) + "\\.\\share", 28},
        {Drive(base) + "\\shared\\..\\share", 28},
        {Drive(base / "share" / "s3"), 28},  // a placeholder
        {(base / "share" / "s3" / "deeper").string(), 28},
        {Drive(base / "SHARE"), 28},  // Windows names ignore case
        {Drive(base / "shared"), 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string sharePath = "\\share\\stg" + std::to_string(n++);
        EXPECT_EQ(Share("stg", c.realPath, sharePath), c.code) << c.realPath;
        if (c.code == 0) {
            EXPECT_EQ(api.Unshare(Wide(sharePath).c_str()), 0);
        }
    }
    EXPECT_EQ(ExportedPaths(ports.mount), exportedBefore);
    EXPECT_STREQ(api.GetVantryServerErrorInfo(28), "[Share]Parameter(strFileRealPath) value is in the staging folder");
}

TEST_F(SharesTest, EveryExportedPathMountsAsListedWithLibnfs) {
    fs::create_directories(base / "share" / "item");  // the placeholder a host makes
    const fs::path outside = base.string() + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside / "far.txt") << "far";
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    ASSERT_EQ(Share("item", Drive(item), "\\share\\item"), 0);
    ASSERT_EQ(Share("far", Drive(outside), "/elsewhere/far"), 0);

    const std::vector<std::string> paths = ExportedPaths(ports.mount);
    // A share outside the root share path lies in no share the NFS service
    // serves: it is not listed, and MNT refuses it.
    ASSERT_EQ(paths, (std::vector<std::string>{"/", "\\share\\item"}));
    auto far = Mount(ports.mount, 1, "\\elsewhere\\far");
    ASSERT_TRUE(far);
    EXPECT_EQ(far->Body().U32(), 13u);

    // What each listed path must reach: a name that lies only in that place.
    const std::map<std::string, std::string> reaches = {{"/", "/item"}, {"\\share\\item", "/note.txt"}};
    const std::string url = "nfs://127.0.0.1/?version=3&nfsport=" + std::to_string(ports.nfs) +
                            "&mountport=" + std::to_string(ports.mount);
    for (const std::string& path : paths) {
        nfs_context* nfs = nfs_init_context();
        ASSERT_NE(nfs, nullptr);
        nfs_url* parsed = nfs_parse_url_dir(nfs, url.c_str());  // takes the ports
        ASSERT_NE(parsed, nullptr) << nfs_get_error(nfs);
        // The path is passed exactly as EXPORT listed it, backslashes included, and not through
        // the URL, which only supplies the server and the ports.
        if (nfs_mount(nfs, parsed->server, path.c_str()) == 0) {
            nfs_stat_64 status{};
            EXPECT_EQ(nfs_stat64(nfs, reaches.at(path).c_str(), &status), 0) << path << ": " << nfs_get_error(nfs);
        } else {
            // This records the failure without leaving the loop, so both objects below are freed
            // and the next path is still tried.
            ADD_FAILURE() << path << ": " << nfs_get_error(nfs);
        }
        nfs_destroy_url(parsed);
        nfs_destroy_context(nfs);
    }
    // TearDown does not know this folder.
    fs::remove_all(outside);
}

TEST_F(SharesTest, UnloadRemovesTheRootLocalFolderOnly) {
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    std::ofstream(base / "share" / "staged.txt") << "x";
    // The link leads out of the folder about to be removed; following it would delete the note in
    // the item.
    fs::create_directory_symlink(item, base / "share" / "link");
    std::ofstream(base / "sibling.txt") << "stays";
    StopServer();
    api.Destroy();
    api.Unload();
    EXPECT_FALSE(fs::exists(base / "share"));
    EXPECT_TRUE(fs::exists(base / "sibling.txt"));
    EXPECT_TRUE(fs::exists(item / "note.txt")) << "a link inside is removed as a link";
}

// GETATTR of a handle through the NFS port; its status, or -1 without a reply.
int64_t GetAttrStatus(uint16_t nfsPort, const std::vector<uint8_t>& handle) {
    RpcClient client(nfsPort);
    auto reply = client.Call(MakeCall(21, 100003, 3, 1, XdrWriter().Opaque(handle.data(), uint32_t(handle.size())).bytes));
    if (!reply || reply->acceptStatus != 0) return -1;
    return reply->Body().U32();
}

// The fileid GETATTR reports, or 0 without one.
uint64_t FileIdOn(uint16_t nfsPort, const std::vector<uint8_t>& handle) {
    RpcClient client(nfsPort);
    auto reply = client.Call(MakeCall(23, 100003, 3, 1, XdrWriter().Opaque(handle.data(), uint32_t(handle.size())).bytes));
    if (!reply || reply->acceptStatus != 0) return 0;
    XdrReader body = reply->Body();
    if (body.U32() != 0) return 0;
    for (int i = 0; i < 5; ++i) body.U32();  // type, mode, nlink, uid, gid
    for (int i = 0; i < 4; ++i) body.U64();  // size, used, rdev, fsid
    return body.U64();
}

// Reads a version 3 reply. No reply and a refusal both give an empty vector, so callers check for
// 64 bytes before they use the handle.
std::vector<uint8_t> MountedHandle(const std::optional<Reply>& reply) {
    if (!reply) return {};
    XdrReader body = reply->Body();
    if (body.U32() != 0) return {};
    return body.Opaque();
}

// A LOOKUP through the NFS port: the status and the handle.
std::pair<int64_t, std::vector<uint8_t>> LookupOn(uint16_t nfsPort, const std::vector<uint8_t>& folder,
                                                  const std::string& name) {
    RpcClient client(nfsPort);
    auto reply = client.Call(
        MakeCall(22, 100003, 3, 3, XdrWriter().Opaque(folder.data(), uint32_t(folder.size())).String(name).bytes));
    if (!reply || reply->acceptStatus != 0) return {-1, {}};
    XdrReader body = reply->Body();
    const uint32_t status = body.U32();
    return {status, status == 0 ? body.Opaque() : std::vector<uint8_t>()};
}

// Handles outlive the library: after an unload and a new load with the same
// application data (the host restarted), the root's handle (its folder made
// anew), an item's and a file's in it name what they named; a file removed
// and made again at its name meanwhile is another object: stale.
TEST_F(SharesTest, AHandleOfAnEarlierLoadOfTheLibraryLeadsToItsObjectAgain) {
    std::ofstream(item / "kept.txt") << "kept";
    std::ofstream(item / "replaced.txt") << "first";
    auto start = [&] {
        fs::create_directories(base / "share" / "item");  // the unload removed the root local folder
        ServerPorts started = StartServer("\\share\\", "/vantry", Drive(base) + "\\");
        EXPECT_EQ(Share("item", Drive(item), "\\share\\item"), 0);
        return started;
    };
    ServerPorts ports = start();
    ASSERT_NE(ports.nfs, 0);
    const std::vector<uint8_t> root = MountedHandle(Mount(ports.mount, 1, "/vantry"));
    ASSERT_EQ(root.size(), 64u);
    const auto [itemStatus, itemHandle] = LookupOn(ports.nfs, root, "item");
    ASSERT_EQ(itemStatus, 0);
    const auto [keptStatus, kept] = LookupOn(ports.nfs, itemHandle, "kept.txt");
    const auto [replacedStatus, replaced] = LookupOn(ports.nfs, itemHandle, "replaced.txt");
    ASSERT_EQ(keptStatus, 0);
    ASSERT_EQ(replacedStatus, 0);
    // A client takes an object whose fileid changed for another one.
    std::vector<uint64_t> fileIds;
    for (const auto& handle : {root, itemHandle, kept}) fileIds.push_back(FileIdOn(ports.nfs, handle));

    StopServer();
    api.Destroy();
    api.Unload();
    ASSERT_FALSE(fs::exists(base / "share")) << "the unload removes the root local folder";
    fs::remove(item / "replaced.txt");
    std::ofstream(item / "filler.txt") << "takes the number a file system hands out again";
    std::ofstream(item / "replaced.txt") << "second";
    ASSERT_TRUE(api.Load()) << dlerror();
    ports = start();
    ASSERT_NE(ports.nfs, 0);
    // The first call after the restart finds each through the records.
    std::vector<uint64_t> fileIdsAfter;
    for (const auto& handle : {root, itemHandle, kept}) fileIdsAfter.push_back(FileIdOn(ports.nfs, handle));
    EXPECT_EQ(fileIdsAfter, fileIds);
    for (const auto& handle : {root, itemHandle, kept}) EXPECT_EQ(GetAttrStatus(ports.nfs, handle), 0);
    EXPECT_EQ(MountedHandle(Mount(ports.mount, 1, "/vantry")), root) << "the root's handle is the export's";
    EXPECT_EQ(LookupOn(ports.nfs, root, "item").second, itemHandle);
    EXPECT_EQ(GetAttrStatus(ports.nfs, replaced), 70) << "NFS3ERR_STALE: another file at the old name";
    EXPECT_NE(LookupOn(ports.nfs, itemHandle, "replaced.txt").second, replaced);
}

// A host that takes an item back as soon as a client mounts.
decltype(&::Unshare) gUnshare = nullptr;
// Stays at -1 if the callback never ran, which the test can tell from the 0 of a successful
// Unshare.
std::atomic<int64_t> gUnshared{-1};
int32_t UnshareOnMount(const char* text) {
    // The quotes are part of the search, so only the type "Mount" matches and the item is taken
    // back once for this mount.
    if (std::string(text).find("\"Mount\"") != std::string::npos) gUnshared.store(gUnshare(u"\\share\\item"));
    return 0;
}

TEST_F(SharesTest, AHostCallbackMayUnshareWhileTheServerHandlesTheMount) {
    ServerPorts ports = StartServer("\\share\\", "/vantry", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    ASSERT_EQ(Share("item", Drive(item), "\\share\\item"), 0);
    // Set before the callback is installed, because the callback calls through this pointer.
    gUnshare = api.Unshare;
    api.SetCallbackFunction(UnshareOnMount);
    const std::vector<uint8_t> handle = MountedHandle(Mount(ports.mount, 1, "\\share\\item"));
    ASSERT_EQ(handle.size(), 64u) << "the reply still arrives";
    // The 0 shows that the callback ran and that Unshare succeeded from within it, while the mount
    // was still being handled.
    EXPECT_EQ(gUnshared.load(), 0);
    EXPECT_EQ(GetAttrStatus(ports.nfs, handle), 70) << "the item is no longer shared";
    // Taken out again so that the teardown causes no further calls into this function.
    api.SetCallbackFunction(nullptr);
}

}  // namespace
