// One libnfs connection with a RENAME of a folder and a CREATE inside it in
// flight at once, round after round (the folder moves on by one name each
// round): no CREATE is answered ACCES or STALE (the folder's handle names
// the folder wherever it moved; a name libnfs could no longer look up is a
// true NOENT), each file a CREATE answered names the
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

constexpr unsigned kCreatesPerRound = 8;

std::string NameOf(unsigned k) { return "f" + std::to_string(k); }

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
    std::vector<Outcome> renames(rounds), creates(rounds * kCreatesPerRound);
    unsigned made = 0, refused = 0, stale = 0, otherErrors = 0;
    for (unsigned j = 0; j < rounds; ++j) {
        const std::string from = "/m/D" + std::to_string(j), to = "/m/D" + std::to_string(j + 1);
        // The RENAME first, then CREATEs in the folder it moves: all on the wire together.
        std::vector<Outcome*> round{&renames[j]};
        ASSERT_EQ(nfs_rename_async(nfs, from.c_str(), to.c_str(), Record, &renames[j]), 0) << nfs_get_error(nfs);
        for (unsigned k = j * kCreatesPerRound; k < (j + 1) * kCreatesPerRound; ++k) {
            const std::string file = from + "/" + NameOf(k);
            ASSERT_EQ(nfs_creat_async(nfs, file.c_str(), 0644, Record, &creates[k]), 0) << nfs_get_error(nfs);
            round.push_back(&creates[k]);
        }
        ASSERT_TRUE(ServiceUntilAnswered(nfs, round)) << "round " << j;
        ASSERT_EQ(renames[j].error, 0) << "round " << j;
    }
    for (const Outcome& create : creates) {
        if (create.error == 0) ++made;
        else if (create.error == -EACCES) ++refused;
        else if (create.error == -ESTALE) ++stale;
        else ++otherErrors;
    }
    std::printf("rounds %u: created %u, ACCES %u, STALE %u, other errors %u\n", rounds, made, refused, stale,
                otherErrors);
    EXPECT_EQ(refused, 0u) << "a concurrent rename is no denied access";
    EXPECT_EQ(stale, 0u) << "the folder's handle names the folder wherever it moved";

    const fs::path last = share() / "m" / ("D" + std::to_string(rounds));
    unsigned wrong = 0;
    for (unsigned k = 0; k < creates.size(); ++k) {
        if (creates[k].file == nullptr) continue;
        nfs_stat_64 byHandle{}, byName{};
        const std::string name = "/m/D" + std::to_string(rounds) + "/" + NameOf(k);
        const bool read = nfs_fstat64(nfs, creates[k].file, &byHandle) == 0 && nfs_stat64(nfs, name.c_str(), &byName) == 0;
        if (!read || byHandle.nfs_ino != byName.nfs_ino) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "handles that do not name the file at the folder's place";
    // Other files at the folder's old names: a write through each handle reaches its own file.
    for (unsigned j = 0; j < rounds; ++j) {
        const fs::path old = share() / "m" / ("D" + std::to_string(j));
        fs::create_directories(old);
        for (unsigned k = j * kCreatesPerRound; k < (j + 1) * kCreatesPerRound; ++k) WriteFile(old / NameOf(k), "other");
    }
    unsigned misplaced = 0;
    for (unsigned k = 0; k < creates.size(); ++k) {
        if (creates[k].file == nullptr) continue;
        const std::string mine = "mine " + std::to_string(k);
        const bool written = nfs_pwrite(nfs, creates[k].file, 0, mine.size(), mine.c_str()) == int(mine.size()) &&
                             nfs_fsync(nfs, creates[k].file) == 0;
        nfs_close(nfs, creates[k].file);
        if (!written || ReadFile(last / NameOf(k)) != mine) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0u) << "writes through a handle CREATE answered that missed its file";
    unsigned overwritten = 0;
    for (unsigned j = 0; j < rounds; ++j)
        for (unsigned k = j * kCreatesPerRound; k < (j + 1) * kCreatesPerRound; ++k)
            overwritten += ReadFile(share() / "m" / ("D" + std::to_string(j)) / NameOf(k)) != "other";
    EXPECT_EQ(overwritten, 0u) << "files at old names written through another file's handle";
    nfs_destroy_context(nfs);
}

}  // namespace
