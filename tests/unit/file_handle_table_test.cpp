#include "nfs/file_handle_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using vantry::nfs::FileHandle;
using vantry::nfs::FileHandleTable;
using vantry::nfs::IStoredPathTranslator;
using vantry::nfs::kFileHandleSize;
using vantry::nfs::StoredName;
using vantry::platform::ItemIdentity;

namespace {

constexpr const char* kRoot = "\\share";

// Identities as a volume hands them out: a new one for each object first met
// at a name; a test moves or drops one with its name.
class FakeVolume {
public:
    ItemIdentity At(const std::string& path) {
        auto [it, added] = objects_.try_emplace(path);
        if (added) it->second = Fresh();
        return it->second;
    }
    ItemIdentity Fresh() {
        ItemIdentity identity;
        identity.volume = 0x801;
        identity.fileLow = ++last_;
        identity.guard = last_ * 1000;
        return identity;
    }
    void Move(const std::string& from, const std::string& to) {
        if (auto node = objects_.extract(from)) objects_.insert_or_assign(to, node.mapped());
    }
    void Drop(const std::string& path) { objects_.erase(path); }

private:
    std::map<std::string, ItemIdentity> objects_;
    uint64_t last_ = 0;
};

// The first stored name of a handle's object (as the procedures try them), when it has one.
std::optional<std::string> FirstNameOf(const FileHandleTable& table, const FileHandle& handle,
                                       size_t length = kFileHandleSize) {
    std::vector<StoredName> names;
    if (!table.NamesOfHandle(handle.bytes, length, &names) || names.empty()) return std::nullopt;
    table.ConfirmName(names.front());
    return names.front().path;
}

class FileTable : public ::testing::Test {
protected:
    // Stores the path for the object the volume has there and gives the
    // slot of its name; fails the test when no record is made.
    uint32_t Store(const std::string& path) {
        uint32_t id = UINT32_MAX;
        const std::optional<FileHandle> record = table.GetFileId(path, volume.At(table.LocalFormOf(path)), &id);
        EXPECT_TRUE(record) << path;
        if (record) handles_[id] = *record;
        return record ? id : UINT32_MAX;
    }
    std::optional<FileHandle> Get(const std::string& path) {
        return table.GetFileId(path, volume.At(table.LocalFormOf(path)));
    }

    // The path stored in slot id, found through the handle last stored there.
    std::optional<std::string> PathOf(uint32_t id) const {
        const auto handle = handles_.find(id);
        std::vector<StoredName> names;
        if (handle == handles_.end() || !table.NamesOfHandle(handle->second.bytes, kFileHandleSize, &names))
            return std::nullopt;
        for (const StoredName& name : names)
            if (name.id == id) return name.path;
        return std::nullopt;
    }

    FakeVolume volume;
    FileHandleTable table;
    std::map<uint32_t, FileHandle> handles_;
};

class MapTranslator : public IStoredPathTranslator {
public:
    explicit MapTranslator(std::map<std::string, std::string> map) : map_(std::move(map)) {}
    bool TranslateToLocalPath(const std::string& stored, std::string* local) const override {
        auto it = map_.find(stored);
        if (it == map_.end()) return false;
        *local = it->second;
        return true;
    }

private:
    std::map<std::string, std::string> map_;
};

}  // namespace

TEST_F(FileTable, FirstPathGetsSlotZeroAndChildrenFollow) {
    EXPECT_EQ(Store(kRoot), 0u);
    EXPECT_EQ(Store("\\share\\N"), 1u);
    const FileHandle& root = handles_[0];
    const FileHandle& child = handles_[1];
    for (const FileHandle* record : {&root, &child}) {
        EXPECT_EQ(record->bytes[0], vantry::nfs::kHandleLayout);
        EXPECT_TRUE(std::all_of(record->bytes + vantry::nfs::kIssuedHandleBytes, record->bytes + kFileHandleSize,
                                [](uint8_t b) { return b == 0; }));
    }
    EXPECT_FALSE(root == child);
    EXPECT_EQ(PathOf(0), "\\share");
    EXPECT_EQ(PathOf(1), "\\share\\N");
    EXPECT_EQ(table.NextFileId(), 2u);
}

// A handle carries its object's identity under a check value of the table's
// key: another table (another load) files the same names under the same
// identity but does not take the handle, and neither does this table take a
// changed check value or an identity with another guard.
TEST_F(FileTable, HandlesOfAnotherLoadOrWithForgedBytesDoNotMatch) {
    Store(kRoot);
    Store("\\share\\a");
    const ItemIdentity a = volume.At("\\share\\a");
    FileHandleTable reloaded;
    ASSERT_TRUE(reloaded.GetFileId(kRoot, volume.At(kRoot)));
    ASSERT_TRUE(reloaded.GetFileId("\\share\\a", a));
    const FileHandle old = handles_[1];
    const std::optional<vantry::nfs::HandleFields> fields = vantry::nfs::ReadHandleFields(old.bytes, kFileHandleSize);
    ASSERT_TRUE(fields);
    EXPECT_TRUE(table.Matches(*fields, a));
    EXPECT_FALSE(reloaded.Matches(*fields, a)) << "another load's key";
    ItemIdentity reborn = a;
    reborn.guard += 1;
    EXPECT_FALSE(table.Matches(*fields, reborn)) << "the file id handed to a new object";
    ItemIdentity wider = a;
    wider.fileHigh = 1;
    EXPECT_FALSE(table.Matches(*fields, wider));

    struct Case { size_t byte; uint8_t flip; bool readable; };
    for (const Case& c : {Case{0, 0x03, false}, Case{2, 0x01, false}, Case{4, 0x01, true}, Case{19, 0x80, true},
                          Case{21, 0x01, false}, Case{24, 0x01, true}, Case{31, 0x80, true}, Case{32, 0x01, false},
                          Case{63, 0xFF, false}}) {
        FileHandle forged = old;
        forged.bytes[c.byte] ^= c.flip;
        const auto read = vantry::nfs::ReadHandleFields(forged.bytes, kFileHandleSize);
        EXPECT_EQ(read.has_value(), c.readable) << c.byte;
        if (read) {
            EXPECT_FALSE(table.Matches(*read, a)) << c.byte;
        }
    }
}

TEST_F(FileTable, KnownPathKeepsItsRecordAndDoesNotAdvance) {
    Store(kRoot);
    const std::optional<FileHandle> first = Get("\\share\\a");
    const std::optional<FileHandle> again = Get("\\share\\a");
    ASSERT_TRUE(first && again);
    EXPECT_TRUE(*first == *again);
    EXPECT_EQ(table.NextFileId(), 2u);
}

TEST_F(FileTable, DistinctNamesGetDistinctIds) {
    Store(kRoot);
    const std::vector<std::string> paths = {
        "\\share\\name", "\\share\\Name",                        // letter case counts
        "\\share\\D", "\\share\\D\\.", "\\share\\D\\..",          // listing entries
    };
    std::vector<uint32_t> ids;
    for (const auto& path : paths) ids.push_back(Store(path));
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(ids[i], i + 1) << paths[i];
        EXPECT_EQ(PathOf(ids[i]), paths[i]);
    }
}

TEST_F(FileTable, UnknownAndShortHandlesDoNotResolve) {
    Store(kRoot);
    EXPECT_EQ(PathOf(table.NextFileId()), std::nullopt);
    const FileHandle unknown = table.GetFileId("\\share\\x", volume.Fresh()).value();
    ASSERT_TRUE(table.RemovePath("\\share\\x"));
    EXPECT_EQ(FirstNameOf(table, unknown), std::nullopt) << "an identity no name is stored for";

    const FileHandle root = handles_[0];
    std::vector<StoredName> names;
    EXPECT_FALSE(table.NamesOfHandle(root.bytes, 31, &names)) << "the check value is cut";
    EXPECT_FALSE(table.NamesOfHandle(root.bytes, 20, &names));
    EXPECT_FALSE(table.NamesOfHandle(root.bytes, 0, &names));
    EXPECT_FALSE(table.NamesOfHandle(nullptr, 0, &names));
    EXPECT_FALSE(table.NamesOfHandle(root.bytes, kFileHandleSize + 1, &names));
    for (size_t length : {size_t(32) /* as MOUNT version 1 sends it */, size_t(40), kFileHandleSize})
        EXPECT_EQ(FirstNameOf(table, root, length), kRoot) << length;
}

// Every name of one object (hard links) is filed under its identity: the
// handle finds each, and removing one leaves the others.
TEST_F(FileTable, AllNamesOfOneObjectShareItsHandle) {
    Store(kRoot);
    Store("\\share\\d");
    const ItemIdentity file = volume.Fresh();
    const std::vector<std::string> paths = {"\\share\\one", "\\share\\d\\two", "\\share\\d\\three"};
    std::vector<FileHandle> handles;
    for (const std::string& path : paths) handles.push_back(table.GetFileId(path, file).value());
    for (const FileHandle& handle : handles) EXPECT_TRUE(handle == handles.front());
    std::vector<StoredName> names;
    ASSERT_TRUE(table.NamesOfHandle(handles[0].bytes, kFileHandleSize, &names));
    std::vector<std::string> found;
    for (const StoredName& name : names) found.push_back(name.path);
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = paths;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);

    ASSERT_TRUE(table.RemovePath("\\share\\one"));
    table.MovePath("\\share\\d", "\\share\\e");
    ASSERT_TRUE(table.NamesOfHandle(handles[0].bytes, kFileHandleSize, &names));
    found.clear();
    for (const StoredName& name : names) found.push_back(name.path);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"\\share\\e\\three", "\\share\\e\\two"}));

    // A name where another object is now is filed under that one.
    const ItemIdentity replacement = volume.Fresh();
    const FileHandle other = table.GetFileId("\\share\\e\\two", replacement).value();
    ASSERT_TRUE(table.NamesOfHandle(handles[0].bytes, kFileHandleSize, &names));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].path, "\\share\\e\\three");
    EXPECT_EQ(FirstNameOf(table, other), "\\share\\e\\two");
    ASSERT_TRUE(table.RemovePath("\\share\\e"));
    EXPECT_EQ(FirstNameOf(table, handles[0]), std::nullopt);
    EXPECT_EQ(FirstNameOf(table, other), std::nullopt);
}

TEST_F(FileTable, RemovePathForgetsTheSubtree) {
    Store(kRoot);
    const uint32_t dir = Store("\\share\\D");
    const uint32_t file = Store("\\share\\D\\F");
    const uint32_t sibling = Store("\\share\\E");

    EXPECT_FALSE(table.RemovePath("\\share\\missing"));
    EXPECT_TRUE(table.RemovePath("\\share\\D"));
    EXPECT_EQ(PathOf(dir), std::nullopt);
    EXPECT_EQ(PathOf(file), std::nullopt);
    EXPECT_EQ(PathOf(sibling), "\\share\\E");
    EXPECT_FALSE(table.RemovePath("\\share\\D\\F"));

    const uint32_t again = Store("\\share\\D");
    EXPECT_EQ(again, sibling + 1);
    EXPECT_EQ(PathOf(again), "\\share\\D");
    EXPECT_EQ(PathOf(file), std::nullopt);
}

TEST_F(FileTable, RemovingTheLastTopLevelPathStartsAfresh) {
    Store(kRoot);
    Store("\\share\\a");
    EXPECT_TRUE(table.RemovePath(kRoot));
    const uint32_t other = Store("\\other");
    EXPECT_EQ(other, 2u);
    EXPECT_EQ(PathOf(other), "\\other");
    EXPECT_EQ(Store("\\other\\b"), 3u);
    EXPECT_EQ(PathOf(3), "\\other\\b");
}

TEST_F(FileTable, MovePathCarriesTheSubtreeAndItsIds) {
    Store(kRoot);
    const uint32_t a = Store("\\share\\A");
    const uint32_t file = Store("\\share\\A\\F");
    Store("\\share\\T");

    table.MovePath("\\share\\A", "\\share\\B");
    EXPECT_EQ(PathOf(a), "\\share\\B");
    EXPECT_EQ(PathOf(file), "\\share\\B\\F");
    EXPECT_EQ(Store("\\share\\B\\F"), file);

    table.MovePath("\\share\\B\\F", "\\share\\T\\G");
    EXPECT_EQ(PathOf(file), "\\share\\T\\G");

    const uint32_t before = table.NextFileId();
    table.MovePath("\\share\\missing", "\\share\\X");
    table.MovePath("\\share\\T\\G", "\\share\\missing\\G");  // new parent not stored
    EXPECT_EQ(PathOf(file), "\\share\\T\\G");
    EXPECT_EQ(table.NextFileId(), before);
}

TEST_F(FileTable, MovingOntoAStoredNameForgetsTheReplacedSubtree) {
    Store(kRoot);
    const uint32_t y = Store("\\share\\Y");
    const uint32_t belowY = Store("\\share\\Y\\F");
    const uint32_t z = Store("\\share\\Z");
    const uint32_t belowZ = Store("\\share\\Z\\G");
    table.MovePath("\\share\\Z", "\\share\\Y");

    EXPECT_EQ(Store("\\share\\Y"), z) << "the new name leads to the moved object";
    EXPECT_EQ(Store("\\share\\Y\\G"), belowZ);
    EXPECT_EQ(PathOf(z), "\\share\\Y");
    EXPECT_EQ(PathOf(y), std::nullopt) << "the replaced object's handle is stale";
    EXPECT_EQ(PathOf(belowY), std::nullopt);
    const uint32_t next = table.NextFileId();
    EXPECT_EQ(Store("\\share\\Y\\F"), next) << "nothing of the replaced subtree is found again";

    // Onto its own ancestor: refused, nothing forgotten.
    table.MovePath("\\share\\Y\\G", "\\share\\Y");
    EXPECT_EQ(PathOf(z), "\\share\\Y");
    EXPECT_EQ(PathOf(belowZ), "\\share\\Y\\G");
    // Onto itself: kept.
    table.MovePath("\\share\\Y", "\\share\\Y");
    EXPECT_EQ(PathOf(z), "\\share\\Y");
}

TEST_F(FileTable, MovePathIntoItsOwnSubtreeIsRefused) {
    Store(kRoot);
    const uint32_t a = Store("\\share\\A");
    const uint32_t s = Store("\\share\\A\\S");
    table.MovePath("\\share\\A", "\\share\\A\\S\\A");
    table.MovePath(kRoot, "\\share\\A\\R");
    EXPECT_EQ(PathOf(0), "\\share");
    EXPECT_EQ(PathOf(a), "\\share\\A");
    EXPECT_EQ(PathOf(s), "\\share\\A\\S");
}

TEST_F(FileTable, IdsCrossTheFirstBlockBoundary) {
    Store(kRoot);
    for (int i = 1; i < 1023; ++i) Store("\\share\\" + std::to_string(i));
    EXPECT_EQ(Store("\\share\\1023"), 1023u);
    EXPECT_EQ(table.BlockCount(), 1u);
    EXPECT_EQ(Store("\\share\\1024"), 1024u);
    EXPECT_EQ(table.BlockCount(), 2u);
    EXPECT_EQ(PathOf(1023), "\\share\\1023");
    EXPECT_EQ(PathOf(1024), "\\share\\1024");
}

TEST_F(FileTable, PathExtendingAnotherWithoutSeparatorIsItsOwnTopLevelPath) {
    Store(kRoot);
    const uint32_t longer = Store("\\sharex");
    EXPECT_EQ(longer, 1u);
    EXPECT_EQ(PathOf(longer), "\\sharex");
    const uint32_t below = Store("\\sharex\\f");
    EXPECT_EQ(PathOf(below), "\\sharex\\f");
    EXPECT_EQ(Store(kRoot), 0u);
    EXPECT_EQ(Store("\\sharex"), longer);
    EXPECT_EQ(Store("\\sharex\\f"), below);
    EXPECT_EQ(table.NextFileId(), 3u);
}

TEST_F(FileTable, PathWithAnUnknownParentIsStoredOnItsOwnAndStaysFindable) {
    Store(kRoot);
    EXPECT_EQ(Store("\\share\\X\\Y"), 1u);  // parent not stored: a top-level path of its own
    // An empty component can never be found again: no handle, the id is used up.
    EXPECT_FALSE(Get("\\share\\\\Y"));
    EXPECT_EQ(PathOf(1), "\\share\\X\\Y");

    // Another top-level path becomes the cached one; the path is found all the same.
    EXPECT_EQ(Store("\\other"), 3u);
    EXPECT_EQ(Store("\\share\\X\\Y"), 1u);
    EXPECT_EQ(Store("\\share\\X\\Y\\Z"), 4u);
    EXPECT_EQ(PathOf(4), "\\share\\X\\Y\\Z");

    // Storing the parent later does not give the path a second id.
    EXPECT_EQ(Store("\\share\\X"), 5u);
    EXPECT_EQ(Store("\\share\\X\\Y"), 1u);
    EXPECT_EQ(Store("\\share\\X\\Y\\Z"), 4u);
    EXPECT_EQ(table.NextFileId(), 6u);
}

TEST_F(FileTable, ChildrenOfAnyTopLevelPathArePlacedWhicheverIsCached) {
    Store("\\share");
    Store("C:\\base\\share\\tree");  // a second top-level path
    Store("C:\\base\\share\\tree\\a");
    Store("\\share");                 // makes the first one cached again
    EXPECT_EQ(Store("C:\\base\\share\\tree\\a\\b"), 3u);
    EXPECT_EQ(PathOf(3), "C:\\base\\share\\tree\\a\\b");
    EXPECT_EQ(Store("C:\\base\\share\\tree\\a\\b"), 3u);
}

TEST_F(FileTable, PathsAreStoredInTheirTranslatedFormSoBothFormsShareOneId) {
    const MapTranslator translator(std::map<std::string, std::string>{
        {"\\share", "C:\\base\\share"}, {"C:\\base\\share\\item", "D:\\item"}});
    table.SetTranslator(&translator);
    const uint32_t root = Store(kRoot);
    EXPECT_EQ(Store("C:\\base\\share"), root) << "the virtual and the local form are one object";
    const uint32_t item = Store("D:\\item");
    EXPECT_EQ(Store("C:\\base\\share\\item"), item) << "a shared item and its place in the root";
    const uint32_t child = Store("C:\\base\\share\\a");
    EXPECT_EQ(PathOf(root), "C:\\base\\share");
    EXPECT_EQ(PathOf(child), "C:\\base\\share\\a");
    EXPECT_EQ(PathOf(item), "D:\\item");

    EXPECT_TRUE(table.RemovePath("C:\\base\\share\\item")) << "removal finds the translated form too";
    EXPECT_EQ(PathOf(item), std::nullopt);
    table.SetTranslator(nullptr);
}

// A slot comes back once its path is forgotten, under the next generation;
// a handle of the forgotten object finds no name, whatever takes the slot.
TEST(FileTableCapacity, AFreedSlotComesBackAndOldHandlesStayStale) {
    FakeVolume volume;
    FileHandleTable table(2);
    uint32_t id = UINT32_MAX;
    ASSERT_TRUE(table.GetFileId("\\share", volume.Fresh()));
    const std::optional<FileHandle> a = table.GetFileId("\\share\\a", volume.Fresh(), &id);
    ASSERT_TRUE(a);
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(table.IdsExhausted());
    EXPECT_FALSE(table.GetFileId("\\share\\b", volume.Fresh())) << "no slot is free";

    std::vector<FileHandle> forgotten{*a};
    ASSERT_TRUE(table.RemovePath("\\share\\a"));
    for (const char* name : {"\\share\\b", "\\share\\c", "\\share\\a"}) {
        const std::optional<FileHandle> made = table.GetFileId(name, volume.Fresh(), &id);
        ASSERT_TRUE(made) << name;
        EXPECT_EQ(id, 1u) << name;
        EXPECT_EQ(FirstNameOf(table, *made), name);
        for (const FileHandle& old : forgotten) EXPECT_EQ(FirstNameOf(table, old), std::nullopt) << name;
        forgotten.push_back(*made);
        ASSERT_TRUE(table.RemovePath(name));
    }
}

// What a removal forgets is given back: a run of stores and removals leaves
// the table's own count where it was, and no stored name costs more than
// 100 bytes.
TEST_F(FileTable, RemovedPathsGiveTheirMemoryBack) {
    Store(kRoot);
    Store("\\share\\keep");
    const vantry::nfs::FileHandleTableUsage before = table.Usage();
    const size_t blocksBefore = table.BlockCount();
    constexpr int kFolders = 20, kPerFolder = 1000;
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = "\\share\\folder-" + std::to_string(f);
        Store(folder);
        // Half the names fit in a node, half are longer and stored apart.
        for (int i = 0; i < kPerFolder; ++i)
            Store(folder + (i % 2 ? "\\f" : "\\a-longer-file-name-") + std::to_string(i) + ".txt");
    }
    const vantry::nfs::FileHandleTableUsage full = table.Usage();
    const size_t stored = size_t(kFolders) * (kPerFolder + 1);
    EXPECT_EQ(full.liveNodes, before.liveNodes + stored);
    EXPECT_LE((full.bytes - before.bytes) / stored, 100u);

    // Files one by one (REMOVE), then the folders with what is left (RMDIR),
    // half of them replaced by a rename first.
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kPerFolder; i += 2)
            ASSERT_TRUE(table.RemovePath("\\share\\folder-" + std::to_string(f) + "\\a-longer-file-name-" +
                                         std::to_string(i) + ".txt"));
    for (int f = 0; f < kFolders; f += 2)
        table.MovePath("\\share\\folder-" + std::to_string(f), "\\share\\folder-" + std::to_string(f + 1));
    for (int f = 1; f < kFolders; f += 2) ASSERT_TRUE(table.RemovePath("\\share\\folder-" + std::to_string(f)));

    const vantry::nfs::FileHandleTableUsage after = table.Usage();
    EXPECT_EQ(after.liveNodes, before.liveNodes);
    EXPECT_EQ(table.BlockCount(), blocksBefore);
    // Only the lists of blocks (and the generations their given-back slots start from) stay longer.
    EXPECT_LE(after.bytes, before.bytes + 1024);
    EXPECT_EQ(PathOf(1), "\\share\\keep");
}

// A name of any length is found and given back as stored: names that share
// their first bytes and differ only further on (where a long name leaves its
// node), renames between short and long names, and a name longer than a
// chunk of names. Everything goes back once they are removed.
TEST_F(FileTable, NamesOfEveryLengthRoundTripThroughStoresAndRenames) {
    Store(kRoot);
    Store("\\share\\a");
    Store("\\share\\b");
    const vantry::nfs::FileHandleTableUsage before = table.Usage();
    // Lengths 1 to 80, then one past a chunk; the same leading bytes for all of them.
    std::vector<size_t> lengths;
    for (size_t length = 1; length <= 80; ++length) lengths.push_back(length);
    lengths.push_back(70000);
    auto name = [](size_t length, char last) {
        std::string text(length, 'n');
        text.back() = last;
        return text;
    };
    std::map<std::string, uint32_t> ids;
    for (size_t length : lengths)
        for (char last : {'x', 'y'}) {
            const std::string path = "\\share\\a\\" + name(length, last);
            ids[path] = Store(path);
        }
    // Each to a name of another length in the other folder: short ones become long, long ones short.
    for (size_t i = 0; i < lengths.size(); i += 2) {
        const std::string from = "\\share\\a\\" + name(lengths[i], 'x');
        const std::string to = "\\share\\b\\" + name(lengths[lengths.size() - 1 - i], 'z');
        table.MovePath(from, to);
        volume.Move(from, to);
        ids[to] = ids[from];
        ids.erase(from);
    }
    const uint32_t next = table.NextFileId();
    for (const auto& [path, id] : ids) {
        EXPECT_EQ(PathOf(id), path) << path.size();
        EXPECT_EQ(Store(path), id) << path.size();
    }
    EXPECT_EQ(table.NextFileId(), next) << "every name was found, none stored again";
    for (const auto& [path, id] : ids) ASSERT_TRUE(table.RemovePath(path)) << path.size();
    EXPECT_EQ(table.Usage().bytes, before.bytes);
}

// Long names removed here and there leave no chunk of names empty; once
// most of what the chunks hold is freed, the names left are packed anew and
// the memory goes back. The names left are intact after it.
TEST_F(FileTable, ScatteredRemovalsOfLongNamesGiveTheirMemoryBack) {
    Store(kRoot);
    Store("\\share\\d");
    const vantry::nfs::FileHandleTableUsage before = table.Usage();
    constexpr int kNames = 2000;
    auto path = [](int i) { return "\\share\\d\\" + std::to_string(i) + std::string(1000, 'r'); };
    std::map<int, uint32_t> ids;
    for (int i = 0; i < kNames; ++i) ids[i] = Store(path(i));
    const vantry::nfs::FileHandleTableUsage full = table.Usage();
    for (int i = 0; i < kNames; ++i)
        if (i % 4 != 0) {
            ASSERT_TRUE(table.RemovePath(path(i))) << i;
            ids.erase(i);
        }
    // A quarter of the names is left; the chunks hold at most twice that (and a chunk).
    EXPECT_LT(table.Usage().bytes - before.bytes, (full.bytes - before.bytes) * 6 / 10);
    for (const auto& [i, id] : ids) ASSERT_EQ(PathOf(id), path(i)) << i;
    for (const auto& [i, id] : ids) ASSERT_TRUE(table.RemovePath(path(i))) << i;
    EXPECT_LE(table.Usage().bytes, before.bytes + 1024);
}

// Creating and removing one name after another reuses the same slots; every
// handle of a removed name stays stale.
TEST_F(FileTable, PairedStoreAndRemoveDoesNotGrowTheTable) {
    Store(kRoot);
    Store("\\share\\d");
    const vantry::nfs::FileHandleTableUsage before = table.Usage();
    std::vector<FileHandle> removed;
    for (int i = 0; i < 40000; ++i) {
        const std::string path = "\\share\\d\\name-" + std::to_string(i);
        const std::optional<FileHandle> made = Get(path);
        ASSERT_TRUE(made) << path;
        if (i % 97 == 0) removed.push_back(*made);
        volume.Drop(path);
        ASSERT_TRUE(table.RemovePath(path));
    }
    EXPECT_EQ(table.BlockCount(), 1u);
    EXPECT_EQ(table.Usage().liveNodes, before.liveNodes);
    EXPECT_EQ(table.Usage().bytes, before.bytes);
    for (const FileHandle& handle : removed) EXPECT_EQ(FirstNameOf(table, handle), std::nullopt);
}

// Paths only a listing reported are kept up to the limit, the oldest going
// first; one a client used (its handle resolved, or asked for by path) and a
// folder with paths stored below it stay.
TEST(FileTableListing, OnlyTheNewestListedOnlyPathsAreKept) {
    FakeVolume volume;
    FileHandleTable table(vantry::nfs::kFileIdCount, 4);
    ASSERT_TRUE(table.GetFileId("\\share", volume.At("\\share")));
    auto name = [](int i) { return "\\share\\l" + std::to_string(i); };
    auto list = [&](int i) { return *table.GetListedFileId(name(i), volume.At(name(i))); };
    std::vector<FileHandle> listed;
    for (int i = 0; i < 10; ++i) {
        listed.push_back(list(i));
        // l1 resolved, l2 asked for by path, l3 holding a path stored below it.
        bool kept = true;
        if (i == 1) kept = FirstNameOf(table, listed[1]).has_value();
        if (i == 2) kept = table.GetFileId(name(2), volume.At(name(2))).has_value();
        if (i == 3) kept = table.GetFileId(name(3) + "\\below", volume.Fresh()).has_value();
        ASSERT_TRUE(kept) << i;
    }
    const std::vector<int> forgotten = {0, 4, 5};
    for (int i = 0; i < 10; ++i) {
        const bool gone = std::find(forgotten.begin(), forgotten.end(), i) != forgotten.end();
        EXPECT_EQ(FirstNameOf(table, listed[size_t(i)]).has_value(), !gone) << i;
    }
    EXPECT_EQ(table.Usage().liveNodes, 1u + 10 - forgotten.size() + 1);
    // Listing a name that is stored already changes nothing; a forgotten one is stored afresh.
    const size_t live = table.Usage().liveNodes;
    EXPECT_TRUE(list(9) == listed[9]);
    EXPECT_EQ(table.Usage().liveNodes, live);
    ASSERT_TRUE(table.GetFileId(name(0), volume.At(name(0))));
    EXPECT_EQ(FirstNameOf(table, listed[0]), name(0));
    EXPECT_EQ(table.Usage().liveNodes, live + 1);
}

// Children are found by name through an index that removals and moves keep
// in step: after a mix of them every stored name leads to its own id, an old
// name leads nowhere, and a freed name can be stored again.
TEST_F(FileTable, ManySiblingsStayFindableThroughRemovalsAndMoves) {
    Store(kRoot);
    Store("\\share\\d");
    Store("\\share\\e");
    std::map<std::string, uint32_t> ids;
    for (int i = 0; i < 500; ++i) {
        const std::string path = "\\share\\d\\f" + std::to_string(i);
        ids[path] = Store(path);
    }
    for (int i = 0; i < 500; i += 3) {
        const std::string path = "\\share\\d\\f" + std::to_string(i);
        ASSERT_TRUE(table.RemovePath(path)) << path;
        ids.erase(path);
    }
    for (int i = 1; i < 500; i += 7) {
        const std::string from = "\\share\\d\\f" + std::to_string(i);
        if (!ids.count(from)) continue;
        const std::string to = (i % 2 ? "\\share\\e\\g" : "\\share\\d\\g") + std::to_string(i);
        table.MovePath(from, to);
        ids[to] = ids[from];
        ids.erase(from);
    }
    const uint32_t next = table.NextFileId();
    for (const auto& [path, id] : ids) {
        EXPECT_EQ(Store(path), id) << path;
        EXPECT_EQ(PathOf(id), path);
    }
    EXPECT_EQ(table.NextFileId(), next) << "every stored name was found, none stored again";
    EXPECT_NE(Store("\\share\\d\\f0"), UINT32_MAX);
    EXPECT_EQ(table.NextFileId(), next + 1) << "a removed name is new again";
    EXPECT_FALSE(table.RemovePath("\\share\\d\\f1")) << "moved away: the old name is not stored";
}

// Stores, removals and moves in a random mix, against a model of what should
// be stored: every stored path keeps its handle, every forgotten handle stays
// stale, and the table's count of live nodes is the model's.
TEST(FileTableModel, RandomStoresRemovalsAndMovesMatchTheModel) {
    FakeVolume volume;
    FileHandleTable table;
    const std::string root = "\\share";
    ASSERT_TRUE(table.GetFileId(root, volume.At(root)));
    std::map<std::string, FileHandle> stored;  // below the root
    std::vector<FileHandle> forgotten;
    std::mt19937 random(20261225);
    auto pick = [&random](int n) { return int(random() % unsigned(n)); };
    auto folderPath = [&](int f) { return root + "\\d" + std::to_string(f); };
    auto filePath = [&](int f, int i) { return folderPath(f) + "\\name-of-some-length-" + std::to_string(i); };
    auto forgetBelow = [&](const std::string& path) {
        for (auto it = stored.begin(); it != stored.end();) {
            const bool below = it->first == path || it->first.rfind(path + "\\", 0) == 0;
            if (below) forgotten.push_back(it->second);
            if (below) volume.Drop(it->first);
            it = below ? stored.erase(it) : std::next(it);
        }
    };
    for (int step = 0; step < 30000; ++step) {
        const int f = pick(6), i = pick(300), op = pick(10);
        const std::string folder = folderPath(f), file = filePath(f, i);
        if (op < 5) {  // store a folder, or a file in a stored folder
            const std::string& path = (op == 0 || !stored.count(folder)) ? folder : file;
            const std::optional<FileHandle> made = table.GetFileId(path, volume.At(path));
            ASSERT_TRUE(made) << path;
            auto [slot, added] = stored.emplace(path, *made);
            const bool same = *made == slot->second;
            ASSERT_TRUE(added || same) << path;
        } else if (op < 8) {  // remove a file, sometimes a folder
            const std::string& path = op == 5 && pick(20) == 0 ? folder : file;
            ASSERT_EQ(table.RemovePath(path), stored.count(path) == 1) << path;
            forgetBelow(path);
        } else {  // move a file onto a name in another stored folder, replacing what is there
            const std::string to = filePath(pick(6), pick(300));
            if (!stored.count(file) || !stored.count(to.substr(0, to.rfind('\\'))) || to == file) continue;
            table.MovePath(file, to);
            const FileHandle moved = stored[file];
            stored.erase(file);
            forgetBelow(to);
            volume.Move(file, to);
            stored[to] = moved;
        }
    }
    EXPECT_EQ(table.Usage().liveNodes, stored.size() + 1);
    for (const auto& [name, handle] : stored) EXPECT_EQ(FirstNameOf(table, handle), name);
    for (const FileHandle& handle : forgotten) EXPECT_EQ(FirstNameOf(table, handle), std::nullopt);
    EXPECT_EQ(table.Usage().liveNodes, stored.size() + 1) << "resolving stores nothing";
}

// Calls of many connections use the one table at once: each thread here
// stores, resolves, moves and removes paths of its own folder, lists names
// that are resolved (and so promoted) by the others, and resolves the common
// folder all the while. Every handle a thread holds leads to the path it
// gave, and nothing is lost; under ThreadSanitizer no access goes unlocked.
TEST(FileTableThreads, CallsOfManyThreadsAtOnceKeepEveryHandleTheirOwn) {
    FileHandleTable table(vantry::nfs::kFileIdCount, 64);
    FakeVolume common;
    const std::optional<FileHandle> top = table.GetFileId("\\share", common.At("\\share"));
    ASSERT_TRUE(top);
    constexpr int kThreads = 8;
    constexpr int kSteps = 400;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(uint32_t(t) + 1);
            const std::string folder = "\\share\\t" + std::to_string(t);
            std::map<std::string, FileHandle> mine;  // path -> handle
            // Each thread's objects on a volume of its own, so identities never meet.
            FakeVolume volume;
            auto identityAt = [&volume, t](const std::string& at) {
                ItemIdentity identity = volume.At(at);
                identity.volume = uint64_t(t) + 100;
                return identity;
            };
            if (!table.GetFileId(folder, identityAt(folder))) failures[t] = "folder not stored";
            std::optional<std::string> path;
            for (int step = 0; step < kSteps && failures[t].empty(); ++step) {
                const std::string name = folder + "\\n" + std::to_string(random() % 16);
                const std::string other = folder + "\\n" + std::to_string(random() % 16);
                switch (random() % 5) {
                    case 0: case 1:
                        if (const std::optional<FileHandle> made = table.GetFileId(name, identityAt(name)))
                            mine[name] = *made;
                        else failures[t] = "store of " + name;
                        break;
                    case 2:
                        if (mine.count(name) != 0 && mine.count(other) == 0) {
                            table.MovePath(name, other);
                            volume.Move(name, other);
                            mine[other] = mine[name];
                            mine.erase(name);
                        }
                        break;
                    case 3:
                        if (mine.erase(name) != 0 && !table.RemovePath(name)) failures[t] = "removal of " + name;
                        volume.Drop(name);
                        break;
                    case 4: {
                        // A name of the next thread's folder, listed here and resolved there.
                        const std::string listed =
                            "\\share\\t" + std::to_string((t + 1) % kThreads) + "\\l" + std::to_string(step % 8);
                        ItemIdentity identity;
                        identity.volume = 1000 + uint64_t(step % 8);
                        identity.fileLow = uint64_t((t + 1) % kThreads) + 1;
                        if (const std::optional<FileHandle> seen = table.GetListedFileId(listed, identity))
                            (void)FirstNameOf(table, *seen);
                        break;
                    }
                }
                if (FirstNameOf(table, *top) != "\\share") failures[t] = "the common folder no longer resolves";
                for (const auto& [stored, handle] : mine)
                    if (path = FirstNameOf(table, handle); path != stored)
                        failures[t] = stored + " resolves to " + path.value_or("nothing");
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}
