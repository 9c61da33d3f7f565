// File services on the wide (W) Win32 calls. Every path handed to the system
// is in the long form "\\?\C:\...", so nothing is cut or reinterpreted.
//
// The walk pins every folder from the share top to the item's parent: each
// is opened as it is (FILE_FLAG_OPEN_REPARSE_POINT), refused when it is a
// reparse point (symbolic link, junction, mount point), and held without
// FILE_SHARE_DELETE, so that none of them can be renamed or replaced while
// the ItemRef lives. The item itself is always examined as it is.
#include "platform/file_services.h"

#include "platform/win32/win32_files.h"

#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "platform/drive_paths.h"
#include "platform/file_walk_testing.h"
#include "platform/path_components.h"
#include "platform/win32/windows_names.h"

namespace vantry::platform {

using namespace win32;

namespace {

// What an ItemRef holds on Windows: the pinned folders and the item's path.
struct WalkedItem {
    std::vector<UniqueHandle> pins;
    std::wstring path;  // long form
};

const WalkedItem& Walked(intptr_t parent) { return *reinterpret_cast<const WalkedItem*>(parent); }

std::vector<std::string_view> WindowsComponents(std::string_view path) {
    path = WithoutLongPathPrefix(path);
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') path.remove_prefix(2);
    return SplitPathComponents(path, IsWindowsSeparator);
}

// The names below the top, or none when the path is not the top or below it
// or a name below it would reach anything but a plain entry.
std::optional<std::vector<std::wstring>> NamesBelowTop(std::string_view top, std::string_view path) {
    std::vector<std::string_view> topParts = WindowsComponents(top);
    std::vector<std::string_view> pathParts = WindowsComponents(path);
    if (pathParts.size() < topParts.size()) return std::nullopt;
    std::vector<std::wstring> below;
    for (size_t i = 0; i < pathParts.size(); ++i) {
        if (i < topParts.size()) {
            if (!SameName(pathParts[i], topParts[i])) return std::nullopt;
            continue;
        }
        if (!IsPlainEntryName(pathParts[i])) return std::nullopt;
        std::optional<std::wstring> name = Utf16Of(pathParts[i]);
        if (!name) return std::nullopt;
        below.push_back(std::move(*name));
    }
    return below;
}

WalkResult ResultOfFailedStep(PinResult pinned) {
    switch (pinned) {
        case PinResult::kLink: return WalkResult::kLinkInPath;
        case PinResult::kMissing:
        case PinResult::kNotFolder: Fail(kCrtNoEntry); return WalkResult::kMissing;
        default: return WalkResult::kError;
    }
}

WalkResult MissingOrError() {
    return LastCrtError() == kCrtNoEntry ? WalkResult::kMissing : WalkResult::kError;
}

FILETIME Now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return now;
}

}  // namespace

const std::wstring& win32::PathOfItem(intptr_t parent) { return Walked(parent).path; }

void ForceComponentWalkForTesting(bool) {}  // one walk only on Windows

uint32_t TimeResolutionNanoseconds() { return 100; }

WalkResult OpenBeneath(std::string_view top, std::string_view path, ItemRef* item) {
    *item = ItemRef();
    CountWalk();
    if (top.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
        Fail(kCrtNoEntry);
        return WalkResult::kMissing;
    }
    std::optional<std::string> nativeTop = ToNativePath(top);
    std::optional<std::string> nativePath = ToNativePath(path);
    std::optional<std::wstring> wideTop = nativeTop ? Utf16Of(*nativeTop) : std::nullopt;
    std::optional<std::wstring> asGiven = Utf16Of(path);
    if (!wideTop || !nativePath || !asGiven) {
        Fail(kCrtNoEntry);
        return WalkResult::kMissing;
    }
    if (!FitsSystemPathLimit(path)) {
        Fail(kCrtNameTooLong);
        return WalkResult::kMissing;
    }
    std::optional<std::vector<std::wstring>> below = NamesBelowTop(top, path);
    if (!below) {
        Fail(kCrtAccessDenied);
        return WalkResult::kNotBeneath;
    }

    auto walked = std::make_unique<WalkedItem>();
    UniqueHandle topPin;
    std::optional<std::wstring> realTop = FollowTop(LongPathOf(*wideTop), &topPin);
    if (!realTop) return MissingOrError();
    walked->pins.push_back(std::move(topPin));

    bool atTop = below->empty();
    std::wstring current = *realTop;
    if (!atTop) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!InfoOfHandle(walked->pins.back().Get(), &info)) return WalkResult::kError;
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            Fail(kCrtNoEntry);
            return WalkResult::kMissing;
        }
        // Pinned as a folder, so that the top cannot move under the walk either.
        UniqueHandle folder;
        PinResult pinned = PinFolder(current, &folder);
        if (pinned != PinResult::kPinned && pinned != PinResult::kLink) return ResultOfFailedStep(pinned);
        if (folder.Valid()) walked->pins.push_back(std::move(folder));
        for (size_t i = 0; i + 1 < below->size(); ++i) {
            current = JoinPath(current, (*below)[i]);
            UniqueHandle next;
            pinned = PinFolder(current, &next);
            if (pinned != PinResult::kPinned) return ResultOfFailedStep(pinned);
            walked->pins.push_back(std::move(next));
        }
        current = JoinPath(current, below->back());
    }
    walked->path = std::move(current);

    item->parent_ = reinterpret_cast<intptr_t>(walked.release());
    item->name_ = atTop ? std::string() : std::string(WindowsComponents(path).back());
    item->windowsPath_ = std::string(path);
    item->isTop_ = atTop;
    if (atTop) {
        std::vector<std::string_view> topParts = WindowsComponents(top);
        item->topName_ = topParts.empty() ? std::string() : std::string(topParts.back());
    }
    Succeed();
    return WalkResult::kOk;
}

// The Windows walk pins the top afresh each time; a kept top holds its path
// only, so walks from it give exactly the results of walks from the path.
std::shared_ptr<const ShareTop> ShareTop::Open(std::string_view top) {
    std::shared_ptr<ShareTop> opened(new ShareTop());
    opened->path_ = std::string(top);
    return opened;
}

ShareTop::~ShareTop() = default;

bool ShareTop::StillCurrent() const { return true; }

WalkResult OpenBeneath(const ShareTop& top, std::string_view path, ItemRef* item) {
    return OpenBeneath(top.Path(), path, item);
}

void ItemRef::Close() {
    if (parent_ != kInvalid) delete reinterpret_cast<WalkedItem*>(parent_);  // owned since OpenBeneath
    parent_ = kInvalid;
}

bool ItemRef::Exists() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    DWORD attributes = 0;
    return ReadAttributes(Walked(parent_).path, &attributes);
}

namespace {

void SetTimesOf(const FILETIME& lastAccess, const FILETIME& lastWrite, ItemInfo* info) {
    info->lastAccessTime = UnixSecondsOf(lastAccess);
    info->lastAccessNanoseconds = NanosecondsOf(lastAccess);
    info->lastWriteTime = UnixSecondsOf(lastWrite);
    info->lastWriteNanoseconds = NanosecondsOf(lastWrite);
    // Where no change time can be read, the last write is the latest change known.
    info->changeTime = info->lastWriteTime;
    info->changeNanoseconds = info->lastWriteNanoseconds;
}

}  // namespace

bool ItemRef::GetInfo(ItemInfo* info) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    return win32::InfoOfPath(Walked(parent_).path, info);
}

bool win32::InfoOfPath(const std::wstring& path, ItemInfo* info) {
    UniqueHandle handle = OpenItemAsItIs(path, FILE_READ_ATTRIBUTES, true);
    BY_HANDLE_FILE_INFORMATION status{};
    if (handle.Valid() && InfoOfHandle(handle.Get(), &status)) {
        info->identity = IdentityOfHandle(handle.Get(), status);
        info->attributes = status.dwFileAttributes;
        info->size = (uint64_t(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
        info->linkCount = status.nNumberOfLinks;
        SetTimesOf(status.ftLastAccessTime, status.ftLastWriteTime, info);
        FILE_BASIC_INFO basic{};
        if (GetFileInformationByHandleEx(handle.Get(), FileBasicInfo, &basic, sizeof basic)) {
            info->changeTime = UnixSecondsOf(basic.ChangeTime);
            info->changeNanoseconds = NanosecondsOf(basic.ChangeTime);
        }
        return Succeed();
    }
    // An item no one may open (a paging file, say) still has its folder entry.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return FailWithLastError();
    info->attributes = data.dwFileAttributes;
    info->size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info->linkCount = 1;
    SetTimesOf(data.ftLastAccessTime, data.ftLastWriteTime, info);
    return Succeed();
}

bool ItemRef::GetIdentity(ItemIdentity* identity) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    UniqueHandle handle = OpenItemAsItIs(Walked(parent_).path, FILE_READ_ATTRIBUTES, true);
    BY_HANDLE_FILE_INFORMATION status{};
    if (!handle.Valid() || !InfoOfHandle(handle.Get(), &status)) return FailWithLastError();
    *identity = IdentityOfHandle(handle.Get(), status);
    return Succeed();
}

std::optional<std::string> ItemRef::StoredName(ItemInfo* info) const {
    if (!Valid()) {
        Fail(kCrtNoEntry);
        return std::nullopt;
    }
    if (info != nullptr && !GetInfo(info)) return std::nullopt;
    if (isTop_) {
        // A drive root has no entry to find; the top answers with its own name.
        DWORD attributes = 0;
        if (!ReadAttributes(Walked(parent_).path, &attributes)) return std::nullopt;
        return topName_;
    }
    WIN32_FIND_DATAW found{};
    // The walk refused wildcards, so this finds the one entry or nothing.
    HANDLE search = FindFirstFileExW(Walked(parent_).path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        FailWithLastError();
        return std::nullopt;
    }
    FindClose(search);
    std::optional<std::string> name = Utf8Of(found.cFileName);
    if (!name) Fail(kCrtInvalid);
    else Succeed();
    return name;
}

bool ItemRef::ChangeWritePermission(uint32_t mode) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    const std::wstring& path = Walked(parent_).path;
    DWORD attributes = 0;
    if (!ReadAttributes(path, &attributes)) return false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(kCrtInvalid);
    // The C run-time's error numbers are the ones this layer reports.
    if (_wchmod(path.c_str(), (mode & 0x80) ? (_S_IREAD | _S_IWRITE) : _S_IREAD) != 0) return Fail(errno);
    return Succeed();
}

namespace {

// SetFileTime on the item opened as it is for attribute writing: a file, a
// folder (through backup semantics) or a link itself, never its target; a
// device is refused. A null time is left as it is.
bool SetItemTimes(const std::wstring& path, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    UniqueHandle item(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!item.Valid()) return FailWithLastError();
    BY_HANDLE_FILE_INFORMATION status{};
    if (!InfoOfHandle(item.Get(), &status)) return false;
    if (status.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return Fail(kCrtAccessDenied);
    if (!SetFileTime(item.Get(), nullptr, lastAccess, lastWrite)) return FailWithLastError();
    return Succeed();
}

// The file time of a time since 1970; none for what a FILETIME cannot hold
// (before 1601, or the values 0 and -1 that SetFileTime reads as "keep").
std::optional<FILETIME> FileTimeOf(const ItemRef::TimeToSet& time) {
    constexpr int64_t kTicksPerSecond = 10000000;
    constexpr int64_t kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970
    constexpr int64_t kLargestSeconds = std::numeric_limits<int64_t>::max() / kTicksPerSecond - kEpochDifference - 1;
    if (time.seconds < -kEpochDifference || time.seconds > kLargestSeconds) return std::nullopt;
    int64_t ticks = (time.seconds + kEpochDifference) * kTicksPerSecond + int64_t(time.nanoseconds / 100);
    if (ticks <= 0) return std::nullopt;
    FILETIME result{};
    result.dwLowDateTime = DWORD(uint64_t(ticks) & 0xFFFFFFFFu);
    result.dwHighDateTime = DWORD(uint64_t(ticks) >> 32);
    return result;
}

}  // namespace

bool ItemRef::SetTimesToNow(bool lastAccess, bool lastWrite) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    FILETIME now = Now();
    return SetItemTimes(Walked(parent_).path, lastAccess ? &now : nullptr, lastWrite ? &now : nullptr);
}

bool ItemRef::SetTimes(const std::optional<TimeToSet>& lastAccess, const std::optional<TimeToSet>& lastWrite) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    std::optional<FILETIME> access, write;
    for (auto [given, converted] : {std::pair{&lastAccess, &access}, std::pair{&lastWrite, &write}}) {
        if (!*given) continue;
        if ((*given)->nanoseconds > 999999999) return Fail(kCrtInvalid);
        *converted = FileTimeOf(**given);
        if (!*converted) return Fail(kCrtInvalid);
    }
    return SetItemTimes(Walked(parent_).path, access ? &*access : nullptr, write ? &*write : nullptr);
}

bool ItemRef::SetSize(uint64_t size) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (size > uint64_t(std::numeric_limits<int64_t>::max())) return Fail(kCrtFileTooBig);
    const std::wstring& path = Walked(parent_).path;
    constexpr DWORD kNotASizedFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY;
    DWORD attributes = 0;
    if (!ReadAttributes(path, &attributes)) return false;
    if (attributes & kNotASizedFile) return Fail(kCrtAccessDenied);
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) return FailWithLastError();
    BY_HANDLE_FILE_INFORMATION status{};
    if (!InfoOfHandle(file.Get(), &status)) return false;
    if (status.dwFileAttributes & kNotASizedFile) return Fail(kCrtAccessDenied);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = int64_t(size);
    if (!SetFileInformationByHandle(file.Get(), FileEndOfFileInfo, &end, sizeof end)) return FailWithLastError();
    return Succeed();
}

namespace {

// The folder whose volume answers for an item: a plain folder itself,
// anything else the folder holding it (the query takes folders only).
bool VolumeFolderOf(const std::wstring& path, std::wstring* folder) {
    DWORD attributes = 0;
    if (!ReadAttributes(path, &attributes)) return false;
    if (IsPlainFolder(attributes)) {
        *folder = JoinPath(path, L"");
        return Succeed();
    }
    const size_t separator = path.rfind(L'\\');
    if (separator == std::wstring::npos) return Fail(kCrtNotDirectory);
    *folder = path.substr(0, separator + 1);
    return Succeed();
}

uint64_t NominalFiles(uint64_t bytes) {
    constexpr uint64_t kMostFiles = 0xFFFFFFFFu;  // what NTFS can hold
    return std::min<uint64_t>(bytes / kNominalFileBytes, kMostFiles);
}

}  // namespace

bool ItemRef::GetFreeSpace(FreeSpace* space) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    std::wstring folder;
    if (!VolumeFolderOf(Walked(parent_).path, &folder)) return false;
    ULARGE_INTEGER forCaller{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &forCaller, &total, &free)) return FailWithLastError();
    space->freeBytesForCaller = forCaller.QuadPart;
    space->totalBytes = total.QuadPart;
    space->totalFreeBytes = free.QuadPart;
    space->totalFiles = NominalFiles(space->totalBytes);
    space->freeFiles = NominalFiles(space->totalFreeBytes);
    space->freeFilesForCaller = NominalFiles(space->freeBytesForCaller);
    return Succeed();
}

bool ItemRef::GetNameLimits(NameLimits* limits) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    DWORD attributes = 0;
    if (!ReadAttributes(Walked(parent_).path, &attributes)) return false;
    // NTFS: 1024 names per file, 255 UTF-16 units per name; names are
    // compared without case and kept as written.
    limits->linkMax = 1023;
    limits->nameMax = 255;
    limits->ignoresCase = true;
    return Succeed();
}

bool ItemRef::GetAccess(ItemAccess* access) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    DWORD attributes = 0;
    if (!ReadAttributes(Walked(parent_).path, &attributes)) return false;
    *access = ItemAccess();
    access->read = true;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link can be read (its target) and that is all.
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A folder's read-only attribute does not keep entries from being made.
        access->write = true;
        access->search = true;
    } else {
        access->write = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
    }
    access->changeFolder = true;
    return Succeed();
}

bool IsDriveRoot(std::string_view windowsPath) {
    std::string_view path = WithoutLongPathPrefix(windowsPath);
    if (path.size() < 2 || !IsAsciiLetter(path[0]) || path[1] != ':') return false;
    if (path.size() > 3 || (path.size() == 3 && !IsWindowsSeparator(path[2]))) return false;
    wchar_t root[] = {wchar_t(path[0]), L':', L'\\', L'\0'};
    return GetDriveTypeW(root) > DRIVE_NO_ROOT_DIR;
}

bool OpenItemsPinTheirNames() { return true; }

}  // namespace vantry::platform
