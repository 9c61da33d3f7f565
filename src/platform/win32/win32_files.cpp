#include "platform/win32/win32_files.h"

#include <limits>

#include "platform/file_services.h"

namespace vantry::platform {

namespace win32 {

// Works in two passes: the first call only counts the units, the second fills a string of that
// size. The length is passed explicitly, so no terminator is counted and an embedded NUL is
// converted like any other character.
std::optional<std::wstring> Utf16Of(std::string_view utf8) {
    // The system call rejects a length of 0, so without this an empty text would look malformed.
    if (utf8.empty()) return std::wstring();
    // The system call takes its length as an int; a larger size would be cut by the cast below.
    if (utf8.size() > size_t(std::numeric_limits<int>::max())) return std::nullopt;
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring text(size_t(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), text.data(), units) != units)
        return std::nullopt;
    return text;
}

// The mirror of Utf16Of. WC_ERR_INVALID_CHARS makes an unpaired surrogate fail; without it the
// system would put U+FFFD in its place and the result would name another file.
std::optional<std::string> Utf8Of(std::wstring_view utf16) {
    if (utf16.empty()) return std::string();
    if (utf16.size() > size_t(std::numeric_limits<int>::max())) return std::nullopt;
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), int(utf16.size()), nullptr, 0,
                                    nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string text(size_t(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), int(utf16.size()), text.data(), bytes,
                            nullptr, nullptr) != bytes)
        return std::nullopt;
    return text;
}

// ERROR_DISK_QUOTA_EXCEEDED, which not every SDK's headers name.
constexpr DWORD kDiskQuotaExceeded = 1295;

// Many codes share one result, and callers rely on the grouping: PinFolder reports whatever maps
// to kCrtNoEntry as kMissing, so moving a code into or out of that group changes its answer too.
int CrtErrorOfWin32(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return kCrtNoError;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_NO_MORE_FILES:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME: return kCrtNoEntry;
        case ERROR_TOO_MANY_OPEN_FILES: return kCrtTooManyOpenFiles;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_CANT_RESOLVE_FILENAME:  // a loop of links
        case ERROR_PRIVILEGE_NOT_HELD: return kCrtAccessDenied;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return kCrtNoMemory;
        case ERROR_NOT_SAME_DEVICE: return kCrtCrossDevice;
        case ERROR_WRITE_PROTECT: return kCrtReadOnlyVolume;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL: return kCrtNoSpace;
        case kDiskQuotaExceeded: return kCrtQuota;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return kCrtExists;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_HANDLE:
        case ERROR_NOT_A_REPARSE_POINT: return kCrtInvalid;
        case ERROR_DIR_NOT_EMPTY: return kCrtNotEmpty;
        case ERROR_DIRECTORY: return kCrtNotDirectory;
        case ERROR_BUSY:
        case ERROR_DRIVE_LOCKED: return kCrtBusy;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW: return kCrtNameTooLong;
        case ERROR_TOO_MANY_LINKS: return kCrtTooManyLinks;
        case ERROR_FILE_TOO_LARGE: return kCrtFileTooBig;
        default: return kCrtIo;
    }
}

// Call it straight after the failed system call, since another call in between may replace the
// thread's last error.
bool FailWithLastError() { return Fail(CrtErrorOfWin32(GetLastError())); }

UniqueHandle OpenItemAsItIs(const std::wstring& path, DWORD access, bool shareDelete) {
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (shareDelete ? FILE_SHARE_DELETE : 0);
    // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW refuses to open a folder; without
    // FILE_FLAG_OPEN_REPARSE_POINT it would open a link's target.
    return UniqueHandle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool InfoOfHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
    if (!GetFileInformationByHandle(handle, info)) return FailWithLastError();
    return Succeed();
}

// On failure the caller's value is left untouched.
bool ReadAttributes(const std::wstring& path, DWORD* attributes) {
    DWORD found = GetFileAttributesW(path.c_str());
    if (found == INVALID_FILE_ATTRIBUTES) return FailWithLastError();
    *attributes = found;
    return Succeed();
}

namespace {

// 100-ns ticks since 1601-01-01; the epochs lie 11644473600 s apart.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kEpochDifference = 11644473600LL * kTicksPerSecond;

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
int64_t TicksOf(const FILETIME& time) {
    return int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Works on the remainder of a second: 15000000 ticks past 1970 are 1 s and 5000000 ticks, giving
// 500000000 ns. The largest result, 999999900, fits 32 bits.
uint32_t NanosecondsOfTicks(int64_t ticks) {
    // A negative remainder would turn into a huge unsigned number.
    if (ticks < kEpochDifference) return 0;
    return uint32_t((ticks - kEpochDifference) % kTicksPerSecond) * 100;
}

}  // namespace

int64_t UnixSecondsOf(const FILETIME& time) {
    // Half a second before 1970 is -5000000 ticks and gives 0, not -1.
    return (TicksOf(time) - kEpochDifference) / kTicksPerSecond;  // C++ division truncates toward zero
}

int64_t UnixSecondsOf(const LARGE_INTEGER& time) { return (time.QuadPart - kEpochDifference) / kTicksPerSecond; }

uint32_t NanosecondsOf(const FILETIME& time) { return NanosecondsOfTicks(TicksOf(time)); }

uint32_t NanosecondsOf(const LARGE_INTEGER& time) { return NanosecondsOfTicks(time.QuadPart); }

bool SameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a == b) return true;
    std::optional<std::wstring> wideA = Utf16Of(a), wideB = Utf16Of(b);
    return wideA && wideB && SameNameIgnoringCase(*wideA, *wideB);
}

std::optional<std::wstring> FinalPathOf(HANDLE handle) {
    std::wstring final(512, L'\0');
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(handle, final.data(), DWORD(final.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            FailWithLastError();
            return std::nullopt;
        }
        if (length < final.size()) {
            final.resize(length);
            Succeed();
            return final;
        }
        final.resize(length + 1);
    }
}

std::optional<std::wstring> FollowTop(const std::wstring& top, UniqueHandle* pin) {
    UniqueHandle handle(CreateFileW(top.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.Valid()) {
        FailWithLastError();
        return std::nullopt;
    }
    std::optional<std::wstring> final = FinalPathOf(handle.Get());
    if (final) *pin = std::move(handle);
    return final;
}

std::wstring LongPathOf(const std::wstring& drivePath) {
    // A path already in the long form passes through, so applying this twice does no harm.
    if (drivePath.rfind(L"\\\\?\\", 0) == 0) return drivePath;
    return L"\\\\?\\" + drivePath;
}

std::wstring JoinPath(const std::wstring& path, const std::wstring& name) {
    if (!path.empty() && path.back() == L'\\') return path + name;
    return path + L'\\' + name;
}

// Only kPinned hands over the handle; with any other result *pinned keeps its old value and the
// opened handle closes on return. Each path also records an outcome for the thread.
PinResult PinFolder(const std::wstring& path, UniqueHandle* pinned) {
    UniqueHandle folder = OpenItemAsItIs(path, kPinFolderAccess, false);
    if (!folder.Valid()) {
        DWORD error = GetLastError();
        Fail(CrtErrorOfWin32(error));
        // The recorded error and the result both come from the one code read above.
        return CrtErrorOfWin32(error) == kCrtNoEntry ? PinResult::kMissing : PinResult::kError;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!InfoOfHandle(folder.Get(), &info)) return PinResult::kError;
    // Must come before the folder test: a junction carries the directory attribute as well and
    // would pass as a plain folder. Any reparse point counts as a link here, whatever its tag.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        Fail(kCrtAccessDenied);
        return PinResult::kLink;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // A file in a folder's place is recorded as a missing entry, while the result still tells
        // the two apart.
        Fail(kCrtNoEntry);
        return PinResult::kNotFolder;
    }
    *pinned = std::move(folder);
    Succeed();
    return PinResult::kPinned;
}

}  // namespace win32

}  // namespace vantry::platform
