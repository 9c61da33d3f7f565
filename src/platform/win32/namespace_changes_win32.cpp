// Removing, creating, renaming and hard-linking entries of a walk's folder
// with the wide Win32 calls on the item's long path. A link is always acted
// on as the link: none of these calls follows a reparse point at the name.
#include "platform/file_services.h"

#include "platform/win32/win32_files.h"

#include <atomic>
#include <string>

namespace vantry::platform {

using namespace win32;

namespace {

// One item: the same volume and file index.
bool SameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool SameItemAt(const std::wstring& a, const std::wstring& b) {
    UniqueHandle first = OpenItemAsItIs(a, FILE_READ_ATTRIBUTES, true);
    UniqueHandle second = OpenItemAsItIs(b, FILE_READ_ATTRIBUTES, true);
    BY_HANDLE_FILE_INFORMATION one{}, two{};
    return first.Valid() && second.Valid() && InfoOfHandle(first.Get(), &one) && InfoOfHandle(second.Get(), &two) &&
           SameIdentity(one, two);
}

// The final name of a long path.
std::wstring FinalName(const std::wstring& path) {
    size_t last = path.find_last_of(L'\\');
    return last == std::wstring::npos ? path : path.substr(last + 1);
}

// The folder part of a long path ("\\?\C:\" for an entry of a drive root,
// never the volume "\\?\C:").
std::wstring FolderPart(const std::wstring& path) {
    size_t last = path.find_last_of(L'\\');
    if (last == std::wstring::npos) return std::wstring();
    std::wstring folder = path.substr(0, last);
    if (!folder.empty() && folder.back() == L':') folder += L'\\';
    return folder;
}

// A rename that changes only the letter case of a name. NTFS takes it as
// it is; where the system takes it for a rename onto itself and keeps the
// old spelling (Wine, some file systems), a detour through a name of our own
// makes the new spelling stick.
bool RenameChangingCase(const std::wstring& from, const std::wstring& to, const ItemRef& target) {
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return FailWithLastError();
    std::optional<std::string> stored = target.StoredName();
    std::optional<std::wstring> wideStored = stored ? Utf16Of(*stored) : std::nullopt;
    if (wideStored && *wideStored == FinalName(to)) return Succeed();
    static std::atomic<unsigned> counter{0};
    std::wstring detour = JoinPath(FolderPart(to), L".vantry-rename-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                       std::to_wstring(counter++));
    if (!MoveFileExW(from.c_str(), detour.c_str(), 0)) return FailWithLastError();
    if (MoveFileExW(detour.c_str(), to.c_str(), 0)) return Succeed();
    FailWithLastError();
    int error = LastCrtError();
    MoveFileExW(detour.c_str(), from.c_str(), 0);
    return Fail(error);
}

bool RemoveLinkEntry(const std::wstring& path, DWORD attributes) {
    bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) != 0
                                                           : DeleteFileW(path.c_str()) != 0;
    return removed ? Succeed() : FailWithLastError();
}

}  // namespace

bool ItemRef::RemoveFile() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    const std::wstring& path = PathOfItem(parent_);
    DWORD attributes = 0;
    if (!ReadAttributes(path, &attributes)) return false;
    // A link to a folder carries the directory flag but goes like any link.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return RemoveLinkEntry(path, attributes);
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return Fail(kCrtAccessDenied);
    if (!DeleteFileW(path.c_str())) return FailWithLastError();
    return Succeed();
}

bool ItemRef::CreateFolder() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    // CreateDirectoryW never follows what is at the name: it reports it exists.
    if (!CreateDirectoryW(PathOfItem(parent_).c_str(), nullptr)) return FailWithLastError();
    return Succeed();
}

bool ItemRef::RemoveEmptyFolder() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    const std::wstring& path = PathOfItem(parent_);
    DWORD attributes = 0;
    if (!ReadAttributes(path, &attributes)) return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(kCrtNotDirectory);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return RemoveLinkEntry(path, attributes);
    if (attributes & FILE_ATTRIBUTE_READONLY) return Fail(kCrtAccessDenied);
    if (!RemoveDirectoryW(path.c_str())) return FailWithLastError();
    return Succeed();
}

bool ItemRef::RenameTo(const ItemRef& target) const {
    if (!RenameEndsAllowed(target)) return false;
    const std::wstring& from = PathOfItem(parent_);
    const std::wstring& to = PathOfItem(target.parent_);
    DWORD attributes = 0;
    if (!ReadAttributes(from, &attributes)) return false;
    if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
        // Something is there. Only one entry spelled two ways is no conflict:
        // the same item in the same folder under a name equal but for case.
        bool oneEntry = SameNameIgnoringCase(FinalName(from), FinalName(to)) &&
                        SameItemAt(FolderPart(from), FolderPart(to)) && SameItemAt(from, to);
        if (!oneEntry) return Fail(kCrtExists);
        if (FinalName(from) == FinalName(to)) return Succeed();  // onto itself: nothing to do
        std::optional<std::string> stored = StoredName();
        if (!stored || *stored != name_) return Fail(kCrtExists);  // the name given is not the stored one
        return RenameChangingCase(from, to, target);
    }
    // No MOVEFILE_REPLACE_EXISTING: an existing target is never replaced;
    // no MOVEFILE_COPY_ALLOWED: another volume gives ERROR_NOT_SAME_DEVICE.
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return FailWithLastError();
    return Succeed();
}

bool ItemRef::RenameReplacing(const ItemRef& target) const {
    if (!RenameEndsAllowed(target)) return false;
    const std::wstring& from = PathOfItem(parent_);
    const std::wstring& to = PathOfItem(target.parent_);
    DWORD sourceAttributes = 0;
    if (!ReadAttributes(from, &sourceAttributes)) return false;
    const DWORD targetAttributes = GetFileAttributesW(to.c_str());
    if (targetAttributes == INVALID_FILE_ATTRIBUTES) {
        // Nothing there (any more): a plain move.
        if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return FailWithLastError();
        return Succeed();
    }
    if (SameItemAt(from, to)) return Succeed();  // two names of one file: both stay
    const bool sourceFolder = IsPlainFolder(sourceAttributes);
    const bool targetFolder = IsPlainFolder(targetAttributes);
    if (sourceFolder && !targetFolder) return Fail(kCrtNotDirectory);
    if (!sourceFolder && targetFolder) return Fail(kCrtIsDirectory);
    if (targetFolder) {
        // No Win32 call replaces a folder: the empty one goes first (a folder
        // with content refuses), and comes back when the move fails.
        if (targetAttributes & FILE_ATTRIBUTE_READONLY) return Fail(kCrtAccessDenied);
        if (!RemoveDirectoryW(to.c_str())) return FailWithLastError();
        if (MoveFileExW(from.c_str(), to.c_str(), 0)) return Succeed();
        FailWithLastError();
        const int error = LastCrtError();
        (void)CreateDirectoryW(to.c_str(), nullptr);
        return Fail(error);
    }
    // MoveFileExW replaces a read-only file only once the flag is off; it is
    // put back when the rename fails.
    const bool readOnly = (targetAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly && !SetFileAttributesW(to.c_str(), targetAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY)))
        return FailWithLastError();
    // One step: the name leads to the old file until it leads to the new one.
    // No MOVEFILE_COPY_ALLOWED: another volume gives ERROR_NOT_SAME_DEVICE.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return Succeed();
    FailWithLastError();
    const int error = LastCrtError();
    if (readOnly) (void)SetFileAttributesW(to.c_str(), targetAttributes);
    return Fail(error);
}

bool ItemRef::SameFileAs(const ItemRef& other) const {
    if (!Valid() || !other.Valid()) return Fail(kCrtNoEntry);
    return SameItemAt(PathOfItem(parent_), PathOfItem(other.parent_));
}

bool ItemRef::CreateHardLink(const ItemRef& newName) const {
    if (!Valid() || !newName.Valid()) return Fail(kCrtNoEntry);
    if (newName.isTop_) return Fail(kCrtAccessDenied);
    const std::wstring& existing = PathOfItem(parent_);
    DWORD attributes = 0;
    if (!ReadAttributes(existing, &attributes)) return false;
    if (IsPlainFolder(attributes) || (attributes & FILE_ATTRIBUTE_DEVICE)) return Fail(kCrtAccessDenied);
    if (!CreateHardLinkW(PathOfItem(newName.parent_).c_str(), existing.c_str(), nullptr)) return FailWithLastError();
    return Succeed();
}

}  // namespace vantry::platform
