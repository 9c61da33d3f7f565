// FindFirstFileW/FindNextFileW over one folder, pinned for the listing's
// lifetime so that no junction can take its place halfway.
#include "platform/file_services.h"

#include "platform/win32/win32_files.h"

#include <memory>

namespace vantry::platform {

using namespace win32;

namespace {

struct ListingState {
    UniqueHandle pin;
    HANDLE search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW pending{};
    bool hasPending = false;
    ~ListingState() {
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
    }
};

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
    switch (PinFolder(path, &state->pin)) {
        case PinResult::kPinned: break;
        case PinResult::kMissing: return ListingResult::kMissing;
        case PinResult::kNotFolder:
        case PinResult::kLink: Fail(kCrtNotDirectory); return ListingResult::kNotDirectory;
        case PinResult::kError: return ListingResult::kError;
    }
    state->search = FindFirstFileExW(JoinPath(path, L"*").c_str(), FindExInfoBasic, &state->pending,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (state->search == INVALID_HANDLE_VALUE) {
        // An empty drive root has no entries at all, not even "." and "..".
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            FailWithLastError();
            return ListingResult::kError;
        }
    } else {
        state->hasPending = true;
    }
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

bool FolderListing::Next(FolderEntry* entry) {
    auto* state = static_cast<ListingState*>(stream_);
    if (state == nullptr) return Fail(kCrtInvalid);
    for (;;) {
        WIN32_FIND_DATAW found{};
        if (state->hasPending) {
            found = state->pending;
            state->hasPending = false;
        } else if (state->search == INVALID_HANDLE_VALUE || !FindNextFileW(state->search, &found)) {
            if (state->search == INVALID_HANDLE_VALUE || GetLastError() == ERROR_NO_MORE_FILES)
                return Fail(kCrtNoEntry);
            return FailWithLastError();
        }
        std::optional<std::string> name = Utf8Of(found.cFileName);
        if (!name) continue;  // an unpaired surrogate names nothing a client could send back
        if (skipDots_ && (*name == "." || *name == "..")) continue;
        entry->name = std::move(*name);
        entry->attributes = found.dwFileAttributes;
        // The find data holds what GetFileAttributesExW gives, no link count.
        entry->info = ItemInfo();
        entry->info.attributes = found.dwFileAttributes;
        entry->info.size = (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        entry->info.linkCount = 1;
        entry->info.lastAccessTime = UnixSecondsOf(found.ftLastAccessTime);
        entry->info.lastAccessNanoseconds = NanosecondsOf(found.ftLastAccessTime);
        entry->info.lastWriteTime = UnixSecondsOf(found.ftLastWriteTime);
        entry->info.lastWriteNanoseconds = NanosecondsOf(found.ftLastWriteTime);
        entry->info.changeTime = entry->info.lastWriteTime;
        entry->info.changeNanoseconds = entry->info.lastWriteNanoseconds;
        entry->hasInfo = true;
        return Succeed();
    }
}

}  // namespace vantry::platform
