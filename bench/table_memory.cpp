// vantry-table-bench: what the file handle table holds per stored name and
// what it gives back after removals, as the allocator counts it (bytes in
// use, mallinfo2) and as the table counts itself. No timing: one line of
// name=value figures per workload.
//
//   vantry-table-bench [N]    (N names per workload, default 100000)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nfs/file_handle_table.h"

namespace {

using vantry::nfs::FileHandleTable;

constexpr const char* kFolder = "C:\\srv\\share\\data";

// Bytes the allocator has handed out and not got back (small blocks and mapped ones).
long long HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

double KiB(long long bytes) { return static_cast<double>(bytes) / 1024.0; }

// A name as a build or a sync makes them: 15 bytes, or 39 with `longName`.
std::string NameOf(long i, bool longName) {
    char name[64];
    if (longName) std::snprintf(name, sizeof name, "module-%06ld-generated-source-file.cpp", i);
    else std::snprintf(name, sizeof name, "file-%06ld.txt", i);
    return std::string(kFolder) + "\\" + name;
}

bool Fail(const char* what, const std::string& path) {
    std::printf("failed: %s %s\n", what, path.c_str());
    return false;
}

// The identity of the object of name number i (the folder is number -1), as a volume would number them.
vantry::platform::ItemIdentity IdentityOf(long i) {
    vantry::platform::ItemIdentity identity;
    identity.volume = 0x803;
    identity.fileLow = uint64_t(i + 2);
    return identity;
}

// Runs step(i) for the first n names; false (and the first failure printed) when one fails.
template <typename Step>
bool StoreEach(long n, Step step, const char* what) {
    for (long i = 0; i < n; ++i)
        if (!step(i)) return Fail(what, "name number " + std::to_string(i));
    return true;
}

// From this many names on, the table's count per name is followed after every store.
constexpr long kPeakFrom = 10000;

// Stores n names in one folder, then removes them one by one. The peak is
// the highest of the table's count per name over every count of names from
// kPeakFrom to n: its indexes grow by doubling, so the figure at n alone
// may fall between two doublings.
bool StoreAndRemove(long n, bool longName) {
    FileHandleTable table;
    table.GetFileId(kFolder, IdentityOf(-1));
    const long long before = HeapInUse();
    const size_t tableBefore = table.Usage().bytes;
    double peak = 0;
    long peakAt = 0;
    auto store = [&](long i) {
        if (!table.GetFileId(NameOf(i, longName), IdentityOf(i))) return false;
        const double perName = double(table.Usage().bytes - tableBefore) / double(i + 1);
        if (i + 1 >= kPeakFrom && perName > peak) {
            peak = perName;
            peakAt = i + 1;
        }
        return true;
    };
    if (!StoreEach(n, store, "store")) return false;
    const long long stored = HeapInUse();
    const size_t tableBytes = table.Usage().bytes;
    for (long i = 0; i < n; ++i)
        if (!table.RemovePath(NameOf(i, longName))) return Fail("remove", NameOf(i, longName));
    const long long after = HeapInUse();
    std::printf("store_remove names=%ld name_bytes=%zu heap_per_name=%.1f table_per_name=%.1f "
                "heap_stored_kib=%.0f heap_after_removal_kib=%+.1f live_after=%zu "
                "peak_table_per_name=%.1f peak_at=%ld\n",
                n, NameOf(0, longName).size() - std::string(kFolder).size() - 1,
                double(stored - before) / double(n), double(tableBytes) / double(n), KiB(stored - before),
                KiB(after - before), table.Usage().liveNodes - 1, peak, peakAt);
    return true;
}

// Creates and removes one name after another, as a build's temporary files do.
bool PairedChurn(long n) {
    FileHandleTable table;
    table.GetFileId(kFolder, IdentityOf(-1));
    const long long before = HeapInUse();
    for (long i = 0; i < n; ++i) {
        if (!table.GetFileId(NameOf(i, false), IdentityOf(i))) return Fail("store", NameOf(i, false));
        if (!table.RemovePath(NameOf(i, false))) return Fail("remove", NameOf(i, false));
    }
    std::printf("paired_churn pairs=%ld heap_growth_kib=%+.1f blocks=%zu\n", n, KiB(HeapInUse() - before),
                table.BlockCount());
    return true;
}

// Names only a listing reported: the table keeps the newest of them up to its limit.
bool Listing(long n) {
    FileHandleTable table;
    table.GetFileId(kFolder, IdentityOf(-1));
    const long long before = HeapInUse();
    if (!StoreEach(n, [&](long i) { return table.GetListedFileId(NameOf(i, false), IdentityOf(i)).has_value(); }, "list"))
        return false;
    const long long listed = HeapInUse();
    const size_t kept = table.Usage().liveNodes - 1;
    table.RemovePath(kFolder);
    std::printf("listing entries=%ld kept=%zu limit=%zu heap_kept_kib=%.0f heap_after_folder_removal_kib=%+.1f\n", n,
                kept, FileHandleTable::kListedOnlyLimit, KiB(listed - before), KiB(HeapInUse() - before));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    if (argc > 2 || n <= 0 || n > 10000000) {
        std::fputs("usage: vantry-table-bench [N]\n", stderr);
        return 2;
    }
    const bool ok = StoreAndRemove(n, false) && StoreAndRemove(n, true) && PairedChurn(4 * n) && Listing(n);
    return ok ? 0 : 1;
}
