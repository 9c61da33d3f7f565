// The entries of one folder read in batches from its pinned handle
// (GetFileInformationByHandleEx with FileIdBothDirectoryInfo, which carries
// the change time the find data lacks), the folder pinned for the listing's
// lifetime so that no junction can take its place halfway.
#include "platform/file_services.h"

#include "platform/win32/win32_files.h"

#include <memory>
#include <vector>

namespace vantry::platform {

using namespace win32;

namespace {

// One batch; the records need 8-byte alignment.
constexpr size_t kBatchBytes = 16384;

struct ListingState {
    UniqueHandle pin;
    std::wstring path;  // the folder's, for the status of one entry
    std::vector<uint64_t> batch = std::vector<uint64_t>(kBatchBytes / sizeof(uint64_t));
    size_t next = 0;        // byte offset of the next record in the batch
    bool inBatch = false;   // a record is at next
    bool ended = false;     // the folder has no more entries
};

const FILE_ID_BOTH_DIR_INFO* RecordAt(const ListingState& state) {
    return reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<const char*>(state.batch.data()) +
                                                          state.next);
}

// Reads the next batch (the first when restart is set). False on a failure;
// the end of the folder is no failure and sets ended.
bool ReadBatch(ListingState* state, bool restart) {
    state->next = 0;
    state->inBatch = false;
    if (GetFileInformationByHandleEx(state->pin.Get(), restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                     state->batch.data(), DWORD(kBatchBytes))) {
        state->inBatch = true;
        return Succeed();
    }
    const DWORD error = GetLastError();
    // An empty drive root has no entries at all, not even "." and "..".
    if (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND) {
        state->ended = true;
        return Succeed();
    }
    return FailWithLastError();
}

}  // namespace

void FolderListing::Close() {
    delete static_cast<ListingState*>(stream_);  // owned since Open
    stream_ = nullptr;
}

ListingResult FolderListing::Open(const ItemRef& folder) {
    Close();
    if (!folder.Valid()) {
        Fail(kCrtNoEntry);
        return ListingResult::kMissing;
    }
    const std::wstring& path = PathOfItem(folder.parent_);
    auto state = std::make_unique<ListingState>();
    state->path = path;
    switch (PinFolder(path, &state->pin)) {
        case PinResult::kPinned: break;
        case PinResult::kMissing: return ListingResult::kMissing;
        case PinResult::kNotFolder:
        case PinResult::kLink: Fail(kCrtNotDirectory); return ListingResult::kNotDirectory;
        case PinResult::kError: return ListingResult::kError;
    }
    if (!ReadBatch(state.get(), true)) return ListingResult::kError;
    stream_ = state.release();
    skipDots_ = IsDriveRoot(folder.WindowsPath());
    Succeed();
    return ListingResult::kOk;
}

bool FolderListing::NextName(std::string* name) {
    FolderEntry entry;
    if (!Next(&entry)) return false;
    *name = std::move(entry.name);
    return true;
}

bool FolderListing::StatusOf(FolderEntry* entry) {
    auto* state = static_cast<ListingState*>(stream_);
    if (state == nullptr) return Fail(kCrtInvalid);
    std::optional<std::wstring> name = Utf16Of(entry->name);
    entry->info = ItemInfo();
    // The pinned folder keeps its path; the entry is looked at as it is.
    entry->hasInfo = name && InfoOfPath(JoinPath(state->path, *name), &entry->info);
    entry->attributes = entry->info.attributes;
    if (!name) return Fail(kCrtInvalid);
    return entry->hasInfo;
}

bool FolderListing::Next(FolderEntry* entry) {
    auto* state = static_cast<ListingState*>(stream_);
    if (state == nullptr) return Fail(kCrtInvalid);
    for (;;) {
        if (!state->inBatch) {
            if (state->ended) return Fail(kCrtNoEntry);
            if (!ReadBatch(state, false)) return false;
            continue;
        }
        const FILE_ID_BOTH_DIR_INFO& found = *RecordAt(*state);
        if (found.NextEntryOffset == 0) state->inBatch = false;
        else state->next += found.NextEntryOffset;
        std::optional<std::string> name =
            Utf8Of(std::wstring_view(found.FileName, found.FileNameLength / sizeof(wchar_t)));
        if (!name) continue;  // an unpaired surrogate names nothing a client could send back
        if (skipDots_ && (*name == "." || *name == "..")) continue;
        entry->name = std::move(*name);
        entry->attributes = found.FileAttributes;
        // The directory record holds no link count.
        entry->info = ItemInfo();
        entry->info.attributes = found.FileAttributes;
        entry->info.size = uint64_t(found.EndOfFile.QuadPart);
        entry->info.linkCount = 1;
        entry->info.lastAccessTime = UnixSecondsOf(found.LastAccessTime);
        entry->info.lastAccessNanoseconds = NanosecondsOf(found.LastAccessTime);
        entry->info.lastWriteTime = UnixSecondsOf(found.LastWriteTime);
        entry->info.lastWriteNanoseconds = NanosecondsOf(found.LastWriteTime);
        entry->info.changeTime = UnixSecondsOf(found.ChangeTime);
        entry->info.changeNanoseconds = NanosecondsOf(found.ChangeTime);
        entry->hasInfo = true;
        return Succeed();
    }
}

}  // namespace vantry::platform
