// vantry-store-bench: the identity store's costs. One line of name=value
// figures per workload:
//   add-single   records added one transaction each (a name first seen)
//   add-batched  the same in batches of 1000 (a listing page)
//   add-threads  single adds from 8 threads at once (one connection, one mutex)
//   add-scattered  add-batched with identities whose key order scatters
//                neighbouring files
//   find         finding the places of random identities in the big store
//   open         opening a store that holds the big count (the start-up),
//                after a clean close and as a crash leaves it
//   disk/memory  bytes on disk per identity, and the resident memory and
//                SQLite's heap the open big store takes
// Records are of the handle table's form: the 8-byte identity key, the
// folder's key as parent, a 15-byte name.
//
//   vantry-store-bench FOLDER [ADDS [BIG]]   (defaults 100000 and 1000000)
// FOLDER must be empty or missing; the stores are left in it to look at.
//   vantry-store-bench --fill FOLDER COUNT
// adds COUNT such records (keys of their own, far from a file's) to the
// store in FOLDER, made if missing: a host's store as a long use leaves it
// (bench/start-up.sh).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store/identity_store.h"

namespace {

using vantry::store::Change;
using vantry::store::IdentityStore;
using vantry::store::StoreSettings;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Identities written least significant byte first scatter the records of
// neighbouring files over the whole key range (the add-scattered workload).
bool gScattered = false;

// Where the keys of the records start: a file's key is its inode number
// mixed with its volume's, so --fill keeps to a range of its own.
uint64_t gKeyBase = 0;

// The handle table's identity key, 8 bytes most significant first, so files
// made one after another (neighbouring inode numbers) lie side by side in
// the key order.
std::string IdentityOf(uint64_t file) {
    const uint64_t key = gKeyBase + file;
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(char(key >> (8 * (gScattered ? i : 7 - i))));
    return bytes;
}
// A name as a build or a sync makes them, 15 bytes, in folders of 1000.
std::string NameOf(uint64_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%06llu.txt", static_cast<unsigned long long>(i % 1000000));
    return name;
}

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::unique_ptr<IdentityStore> OpenIn(const std::filesystem::path& folder, uint64_t maxRecords) {
    StoreSettings settings;
    settings.folder = folder.string() + "/";
    settings.maxRecords = maxRecords;
    auto store = IdentityStore::Open(settings);
    if (!store) std::printf("failed: open %s\n", settings.folder.c_str());
    return store;
}

// Adds records first..first+count, in batches of `batch` changes.
bool Add(IdentityStore& store, uint64_t first, uint64_t count, uint64_t batch) {
    std::vector<std::string> identities, parents, names;
    std::vector<Change> changes;
    for (uint64_t i = first; i < first + count; i += batch) {
        const uint64_t end = std::min(first + count, i + batch);
        identities.clear(), parents.clear(), names.clear(), changes.clear();
        for (uint64_t j = i; j < end; ++j) {
            identities.push_back(IdentityOf(j));
            parents.push_back(IdentityOf(1'000'000'000 + j / 1000));
            names.push_back(NameOf(j));
        }
        for (size_t k = 0; k < identities.size(); ++k)
            changes.push_back({Change::Kind::kPut, identities[k], parents[k], names[k], ""});  // the table leaves the share empty
        if (!store.Apply(changes)) {
            std::printf("failed: add at %llu\n", static_cast<unsigned long long>(i));
            return false;
        }
    }
    return true;
}

bool AddWorkload(const std::filesystem::path& folder, const char* label, uint64_t adds, uint64_t batch, int threads) {
    auto store = OpenIn(folder, 10'000'000);
    if (!store) return false;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    std::atomic<bool> ok{true};
    const uint64_t each = adds / uint64_t(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            if (!Add(*store, uint64_t(t) * each, each, batch)) ok = false;
        });
    for (std::thread& worker : workers) worker.join();
    const double seconds = SecondsSince(start);
    std::printf("%s adds=%llu batch=%llu threads=%d seconds=%.3f us_per_add=%.2f adds_per_second=%.0f\n", label,
                static_cast<unsigned long long>(each * uint64_t(threads)), static_cast<unsigned long long>(batch),
                threads, seconds, seconds * 1e6 / double(each * uint64_t(threads)),
                double(each * uint64_t(threads)) / seconds);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [ADDS [BIG]] | --fill FOLDER COUNT\n", argv[0]);
        return 2;
    }
    if (std::string(argv[1]) == "--fill" && argc == 4) {
        gKeyBase = uint64_t(0x7f) << 56;
        const uint64_t count = std::strtoull(argv[3], nullptr, 10);
        const auto start = Clock::now();
        auto store = OpenIn(argv[2], 10'000'000);
        if (!store || !Add(*store, 0, count, 1000)) return 1;
        std::printf("fill added=%llu identities=%llu seconds=%.1f\n", static_cast<unsigned long long>(count),
                    static_cast<unsigned long long>(store->RecordCount()), SecondsSince(start));
        return 0;
    }
    const std::filesystem::path root = argv[1];
    const uint64_t adds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
    const uint64_t big = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000;
    std::filesystem::create_directories(root);
    if (!std::filesystem::is_empty(root)) {
        std::fprintf(stderr, "%s is not empty\n", argv[1]);
        return 2;
    }
    bool ok = AddWorkload(root / "single", "add-single", adds, 1, 1) &&
              AddWorkload(root / "batched", "add-batched", adds, 1000, 1) &&
              AddWorkload(root / "threads", "add-threads", adds, 1, 8);
    gScattered = true;
    ok = ok && AddWorkload(root / "scattered", "add-scattered", adds, 1000, 1);
    gScattered = false;
    if (!ok) return 1;

    {
        auto store = OpenIn(root / "big", 10'000'000);
        if (!store || !Add(*store, 0, big, 1000)) return 1;
    }
    const std::filesystem::path database = root / "big" / vantry::store::kStoreFileName;
    const auto bytes = std::filesystem::file_size(database);
    const long residentBefore = ResidentKiB();
    const long long heapBefore = sqlite3_memory_used();
    const auto start = Clock::now();
    auto store = OpenIn(root / "big", 10'000'000);
    if (!store) return 1;
    const double openSeconds = SecondsSince(start);
    std::printf("open identities=%llu closed_cleanly=1 seconds=%.3f\n",
                static_cast<unsigned long long>(store->RecordCount()), openSeconds);
    {
        // As a crash leaves it: not marked closed, so the open reads every
        // page and counts the records (the file is in the system's cache here).
        store.reset();
        sqlite3* db = nullptr;
        if (sqlite3_open(database.string().c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "UPDATE installation SET value=0 WHERE key='closed'", nullptr, nullptr, nullptr) !=
                SQLITE_OK)
            std::printf("failed: marking the store as not closed\n");
        sqlite3_close(db);
        const auto crashStart = Clock::now();
        store = OpenIn(root / "big", 10'000'000);
        if (!store) return 1;
        std::printf("open identities=%llu closed_cleanly=0 seconds=%.3f\n",
                    static_cast<unsigned long long>(store->RecordCount()), SecondsSince(crashStart));
    }

    std::mt19937_64 random(7);
    const int finds = 100'000;
    const auto findStart = Clock::now();
    size_t found = 0;
    for (int i = 0; i < finds; ++i) found += store->Find(IdentityOf(random() % big)).size();
    const double findSeconds = SecondsSince(findStart);
    std::printf("find finds=%d found=%zu us_per_find=%.2f\n", finds, found, findSeconds * 1e6 / finds);
    std::printf("disk identities=%llu bytes=%llu bytes_per_identity=%.1f\n", static_cast<unsigned long long>(big),
                static_cast<unsigned long long>(bytes), double(bytes) / double(big));
    std::printf("memory resident_kib_open=%ld sqlite_heap_kib=%.1f\n", ResidentKiB() - residentBefore,
                double(sqlite3_memory_used() - heapBefore) / 1024.0);
    return found == size_t(finds) ? 0 : 1;
}
