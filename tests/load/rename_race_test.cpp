// One libnfs connection with a RENAME of a folder and a CREATE inside it in
// flight at once, round after round (the folder moves on by one name each
// round): no CREATE is answered ACCES, each file a CREATE answered names the
// file it made (its fileid is that of the file at the folder's final place),
// and once other files stand at the folder's old names a write through each
// handle lands in its own file only.
//
// VANTRY_RENAME_RACE_ROUNDS sets a longer run.
#include <poll.h>

#include <cerrno>
#include <vector>

#include "load_fixture.h"

namespace {
using namespace vantry::test;

class RenameRaceTest : public LoadTest {};

struct Outcome {
    int error = 1;  // 1 until the reply came
    nfsfh* file = nullptr;
};

void Record(int error, nfs_context*, void* data, void* privateData) {
    auto* outcome = static_cast<Outcome*>(privateData);
    outcome->error = error;
    if (error == 0 && data != nullptr) outcome->file = static_cast<nfsfh*>(data);
}

// Services the connection until every outcome has its reply (or 20 s pass).
bool ServiceUntilAnswered(nfs_context* nfs, const std::vector<Outcome*>& outcomes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto open = [&] {
        for (const Outcome* outcome : outcomes)
            if (outcome->error == 1) return true;
        return false;
    };
    while (open()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd descriptor{nfs_get_fd(nfs), short(nfs_which_events(nfs)), 0};
        if (poll(&descriptor, 1, 100) < 0) return false;
        if (nfs_service(nfs, descriptor.revents) < 0) return false;
    }
    return true;
}

TEST_F(RenameRaceTest, CreatesPipelinedWithRenamesOfTheirFolderAnswerHandlesOfWhatTheyMade) {
    nfs_context* nfs = Mount();
    ASSERT_NE(nfs, nullptr);
    ASSERT_EQ(nfs_mkdir(nfs, "/m"), 0) << nfs_get_error(nfs);
    ASSERT_EQ(nfs_mkdir(nfs, "/m/D0"), 0) << nfs_get_error(nfs);
    const unsigned rounds = Setting("VANTRY_RENAME_RACE_ROUNDS", 200);
    std::vector<Outcome> renames(rounds), creates(rounds);
    unsigned made = 0, refused = 0, otherErrors = 0;
    for (unsigned j = 0; j < rounds; ++j) {
        const std::string from = "/m/D" + std::to_string(j), to = "/m/D" + std::to_string(j + 1);
        const std::string file = from + "/f" + std::to_string(j);
        // The RENAME first, then the CREATE in the folder it moves: both on the wire together.
        ASSERT_EQ(nfs_rename_async(nfs, from.c_str(), to.c_str(), Record, &renames[j]), 0) << nfs_get_error(nfs);
        ASSERT_EQ(nfs_creat_async(nfs, file.c_str(), 0644, Record, &creates[j]), 0) << nfs_get_error(nfs);
        ASSERT_TRUE(ServiceUntilAnswered(nfs, {&renames[j], &creates[j]})) << "round " << j;
        ASSERT_EQ(renames[j].error, 0) << "round " << j;
        if (creates[j].error == 0) ++made;
        else if (creates[j].error == -EACCES) ++refused;
        else ++otherErrors;
    }
    std::printf("rounds %u: created %u, ACCES %u, other errors %u\n", rounds, made, refused, otherErrors);
    EXPECT_EQ(refused, 0u) << "a concurrent rename is no denied access";

    const std::string last = "/m/D" + std::to_string(rounds);
    for (unsigned j = 0; j < rounds; ++j) {
        if (creates[j].file == nullptr) continue;
        const std::string name = "f" + std::to_string(j);
        nfs_stat_64 byHandle{}, byName{};
        ASSERT_EQ(nfs_fstat64(nfs, creates[j].file, &byHandle), 0) << name << ": " << nfs_get_error(nfs);
        ASSERT_EQ(nfs_stat64(nfs, (last + "/" + name).c_str(), &byName), 0) << name << ": " << nfs_get_error(nfs);
        EXPECT_EQ(byHandle.nfs_ino, byName.nfs_ino) << name << ": the handle names the file at the folder's place";
    }
    // Other files at the folder's old names: a write through each handle reaches its own file.
    for (unsigned j = 0; j < rounds; ++j) {
        const fs::path old = share() / "m" / ("D" + std::to_string(j));
        fs::create_directories(old);
        WriteFile(old / ("f" + std::to_string(j)), "other");
    }
    for (unsigned j = 0; j < rounds; ++j) {
        if (creates[j].file == nullptr) continue;
        const std::string mine = "mine " + std::to_string(j);
        EXPECT_EQ(nfs_pwrite(nfs, creates[j].file, 0, mine.size(), mine.c_str()), int(mine.size()))
            << j << ": " << nfs_get_error(nfs);
        EXPECT_EQ(nfs_fsync(nfs, creates[j].file), 0) << j << ": " << nfs_get_error(nfs);
        nfs_close(nfs, creates[j].file);
        EXPECT_EQ(ReadFile(share() / "m" / ("D" + std::to_string(rounds)) / ("f" + std::to_string(j))), mine) << j;
    }
    for (unsigned j = 0; j < rounds; ++j)
        EXPECT_EQ(ReadFile(share() / "m" / ("D" + std::to_string(j)) / ("f" + std::to_string(j))), "other") << j;
    nfs_destroy_context(nfs);
}

}  // namespace
