// What the file handle table records of the names it keeps: each name once
// (met again, nothing is written), the place in its folder by the folder's
// key, a top-level name by its whole path, a rename as the removal of the
// old place and the new place in one write, a removal as the removal of the
// place; a batch writes once; a write that failed is made again when the
// name is next met.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nfs/file_handle_table.h"

namespace {
using vantry::nfs::FileHandleTable;
using vantry::nfs::IdentityKeyOf;
using vantry::nfs::IPlacementRecords;
using vantry::nfs::PlaceChange;
using vantry::nfs::RecordedPlace;
using vantry::platform::ItemIdentity;

// Records kept in memory; each Apply is one entry of `writes`; a write may be made to fail.
class MemoryRecords final : public IPlacementRecords {
public:
    bool Apply(std::span<const PlaceChange> changes) override {
        writes.emplace_back(changes.begin(), changes.end());
        if (failNext) {
            failNext = false;
            return false;
        }
        for (const PlaceChange& change : changes) {
            auto& places = held[change.key];
            std::erase(places, change.place);
            if (change.kind == PlaceChange::Kind::kPut) places.insert(places.begin(), change.place);
        }
        return true;
    }
    std::vector<RecordedPlace> PlacesOf(uint64_t key) override { return held[key]; }

    std::vector<std::vector<PlaceChange>> writes;
    std::map<uint64_t, std::vector<RecordedPlace>> held;
    bool failNext = false;
};

ItemIdentity Object(uint64_t file) { return ItemIdentity{0x801, file, 0, file * 7}; }
uint64_t KeyOf(uint64_t file) { return IdentityKeyOf(0x801, file); }
RecordedPlace InFolder(uint64_t folder, const std::string& name) { return {true, KeyOf(folder), name}; }

class FileTableRecords : public ::testing::Test {
protected:
    FileTableRecords() {
        table.SetRecords(&records);
        EXPECT_TRUE(table.GetFileId("\\share", Object(1)));
        EXPECT_TRUE(table.GetFileId("\\share\\d", Object(2)));
    }
    MemoryRecords records;
    FileHandleTable table;
};

TEST_F(FileTableRecords, EachNameIsWrittenOnceByItsFolderOrItsWholePath) {
    ASSERT_TRUE(table.GetFileId("\\share\\d\\f.txt", Object(3)));
    ASSERT_TRUE(table.GetFileId("\\share\\d\\f.txt", Object(3)));
    ASSERT_TRUE(table.GetListedFileId("\\share\\d\\f.txt", Object(3)));
    ASSERT_EQ(records.writes.size(), 3u) << "met again: nothing written";
    EXPECT_EQ(records.held[KeyOf(1)], (std::vector<RecordedPlace>{{false, 0, "\\share"}}));
    EXPECT_EQ(records.held[KeyOf(2)], std::vector<RecordedPlace>{InFolder(1, "d")});
    EXPECT_EQ(table.RecordedPlacesOf(KeyOf(3)), std::vector<RecordedPlace>{InFolder(2, "f.txt")});

    // Another object met at the name: the name leaves the old key for the new one, in one write.
    ASSERT_TRUE(table.GetFileId("\\share\\d\\f.txt", Object(4)));
    ASSERT_EQ(records.writes.size(), 4u);
    EXPECT_TRUE(records.held[KeyOf(3)].empty());
    EXPECT_EQ(records.held[KeyOf(4)], std::vector<RecordedPlace>{InFolder(2, "f.txt")});
}

TEST_F(FileTableRecords, RenamesAndRemovalsChangeThePlacesTheyChange) {
    ASSERT_TRUE(table.GetFileId("\\share\\e", Object(5)));
    ASSERT_TRUE(table.GetFileId("\\share\\d\\f.txt", Object(3)));
    ASSERT_TRUE(table.GetFileId("\\share\\e\\g.txt", Object(6)));
    const size_t before = records.writes.size();
    table.MovePath("\\share\\d\\f.txt", "\\share\\e\\g.txt");  // over g.txt
    ASSERT_EQ(records.writes.size(), before + 1) << "one write";
    EXPECT_EQ(records.held[KeyOf(3)], std::vector<RecordedPlace>{InFolder(5, "g.txt")});
    EXPECT_TRUE(records.held[KeyOf(6)].empty()) << "the replaced object's place goes";

    table.MovePath("\\share\\e", "\\share\\d\\e2");  // a folder: what lies in it keeps its place in it
    EXPECT_EQ(records.held[KeyOf(5)], std::vector<RecordedPlace>{InFolder(2, "e2")});
    EXPECT_EQ(records.held[KeyOf(3)], std::vector<RecordedPlace>{InFolder(5, "g.txt")});

    ASSERT_TRUE(table.RemovePath("\\share\\d\\e2\\g.txt"));
    EXPECT_TRUE(records.held[KeyOf(3)].empty());
}

TEST_F(FileTableRecords, ABatchWritesOnceAndAFailedWriteIsMadeAgainWhenTheNameIsNextMet) {
    {
        const FileHandleTable::RecordingBatch batch(table);
        for (uint64_t file = 10; file < 20; ++file)
            ASSERT_TRUE(table.GetListedFileId("\\share\\d\\n" + std::to_string(file), Object(file)));
        EXPECT_EQ(records.writes.size(), 2u) << "nothing before the batch ends";
    }
    ASSERT_EQ(records.writes.size(), 3u);
    EXPECT_EQ(records.writes.back().size(), 10u);

    records.failNext = true;
    ASSERT_TRUE(table.GetFileId("\\share\\d\\lost.txt", Object(30)));
    EXPECT_TRUE(records.held[KeyOf(30)].empty());
    ASSERT_TRUE(table.GetFileId("\\share\\d\\lost.txt", Object(30)));
    EXPECT_EQ(records.held[KeyOf(30)], std::vector<RecordedPlace>{InFolder(2, "lost.txt")});
}

}  // namespace
