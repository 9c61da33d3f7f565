// What the Win32 file back ends share: UTF-8 <-> UTF-16 conversion, the
// owner of a handle, the C run-time error of the last operation with the
// mapping of Win32 error codes to it, and the file-time conversion.
// Internal to src/platform/win32/.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h macros that would rename ItemRef's members (a Win16 left-over
// and the A/W pairs); the wide calls are named explicitly.
#undef GetFreeSpace
#undef CreateHardLink
#undef CreateSymbolicLink

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crt_outcome.h"

namespace vantry::platform {
struct ItemInfo;
struct ItemIdentity;
}

namespace vantry::platform::win32 {

// Strict conversions: a malformed text gives none, never a guessed name.
std::optional<std::wstring> Utf16Of(std::string_view utf8);
std::optional<std::string> Utf8Of(std::wstring_view utf16);

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = other.Release();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void Reset() {
        if (Valid()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

// The C run-time error number of a Win32 error code; unlisted codes give kCrtIo.
int CrtErrorOfWin32(DWORD error);
// Record the outcome of an operation for LastCrtError on this thread
// (Succeed and Fail: platform/crt_outcome.h).
bool FailWithLastError();

// Opens an item as it is: a link is opened as the link, a folder through
// backup semantics. Other processes keep reading and writing; without
// shareDelete the item cannot be renamed, removed or replaced meanwhile.
UniqueHandle OpenItemAsItIs(const std::wstring& path, DWORD access, bool shareDelete);
// The status of an open item.
// The identity of an opened item whose status was read: FileIdInfo where
// the system and file system serve it (128-bit ids, as ReFS has), else the
// volume serial and 64-bit index of the status; the creation time as guard.
ItemIdentity IdentityOfHandle(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& status);
bool InfoOfHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);
// The status of the item at a path, as it is (a link is not followed), as
// ItemRef::GetInfo gives it.
bool InfoOfPath(const std::wstring& path, ItemInfo* info);
// The attributes of the item at a path, as it is (GetFileAttributesW).
bool ReadAttributes(const std::wstring& path, DWORD* attributes);

// Seconds since 1970-01-01 UTC of a FILETIME, truncated toward zero.
int64_t UnixSecondsOf(const FILETIME& time);
int64_t UnixSecondsOf(const LARGE_INTEGER& time);
// The nanoseconds within that second; none before 1970 (see ItemInfo).
uint32_t NanosecondsOf(const FILETIME& time);
uint32_t NanosecondsOf(const LARGE_INTEGER& time);

// True when the attributes name a folder that is no reparse point.
inline bool IsPlainFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace vantry::platform::win32

namespace vantry::platform::win32 {

// Access that pins a folder on the way: with it and no FILE_SHARE_DELETE the
// folder can be neither renamed nor replaced (by a junction, say) while held.
constexpr DWORD kPinFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Names compared as the file system compares them: ordinal, without case.
bool SameNameIgnoringCase(std::wstring_view a, std::wstring_view b);
// The same for UTF-8 names; false when either is not valid UTF-8 (and unequal).
bool SameName(std::string_view a, std::string_view b);

// The final path of an open item as the system names it (the long drive
// form "\\?\C:\dir\f" for a local volume); none when it cannot say.
std::optional<std::wstring> FinalPathOf(HANDLE handle);
// The top of a share followed once (its links too, it is the host's choice)
// and held open: the final path of what the long path `top` names.
std::optional<std::wstring> FollowTop(const std::wstring& top, UniqueHandle* pin);

// The long form ("\\?\C:\dir") of a canonical drive path, so that the system
// neither cuts trailing dots nor reads device names into it.
std::wstring LongPathOf(const std::wstring& drivePath);
// path + "\" + name, without doubling a separator after a drive root.
std::wstring JoinPath(const std::wstring& path, const std::wstring& name);

enum class PinResult { kPinned, kMissing, kNotFolder, kLink, kError };
// Opens a folder as it is and keeps it pinned; a link is refused, never entered.
PinResult PinFolder(const std::wstring& path, UniqueHandle* pinned);

// The long path of the item an ItemRef holds, from its private handle field.
const std::wstring& PathOfItem(intptr_t parent);

}  // namespace vantry::platform::win32
