// Regular files opened through a walk's ItemRef with CreateFileW, and
// positional I/O through OVERLAPPED offsets on a synchronous handle.
//
// Share modes as `_wfsopen` with "deny write to others": a file opened for
// writing lets others read it only. A file opened for reading lets others
// read and write, so that it can be opened while the library itself holds
// the same file open for writing (an unstable write keeps its file open).
// Neither shares deletion: an open file cannot be removed or renamed away.
#include "platform/file_io.h"

#include "platform/win32/win32_files.h"

#include <algorithm>
#include <limits>

namespace vantry::platform {

using namespace win32;

namespace {

constexpr DWORD kNotARegularFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

HANDLE Native(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

DWORD DispositionOf(FileCreation creation) {
    switch (creation) {
        case FileCreation::kOpenExisting: return OPEN_EXISTING;
        case FileCreation::kOpenOrCreate: return OPEN_ALWAYS;
        case FileCreation::kCreateNew: return CREATE_NEW;
        case FileCreation::kCreateOrTruncate: return CREATE_ALWAYS;
    }
    return OPEN_EXISTING;
}

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = DWORD(offset & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(offset >> 32);
    return at;
}

}  // namespace

bool OpenedFile::CloseHandleOf(intptr_t handle) { return CloseHandle(Native(handle)) != 0; }

bool OpenedFile::Close() {
    if (handle_ == kInvalid) return Succeed();
    HANDLE handle = Native(handle_);
    handle_ = kInvalid;
    writable_ = false;
    if (!CloseHandle(handle)) return FailWithLastError();
    return Succeed();
}

bool OpenedFile::Open(const ItemRef& item, bool writable, FileCreation creation) {
    Close();
    if (!item.Valid()) return Fail(kCrtNoEntry);
    const std::wstring& path = PathOfItem(item.parent_);
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & kNotARegularFile)
            return Fail((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && creation == FileCreation::kCreateNew
                            ? kCrtExists
                            : kCrtAccessDenied);
        if (creation == FileCreation::kCreateNew) return Fail(kCrtExists);
        if (writable && (attributes & FILE_ATTRIBUTE_READONLY)) return Fail(kCrtAccessDenied);
    } else if (CrtErrorOfWin32(GetLastError()) != kCrtNoEntry) {
        return FailWithLastError();
    } else if (creation == FileCreation::kOpenExisting || item.IsTop()) {
        return Fail(kCrtNoEntry);
    }

    DWORD access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    DWORD share = writable ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    // A link is opened as itself (and refused below), never followed.
    UniqueHandle file(CreateFileW(path.c_str(), access, share, nullptr,
                                  writable ? DispositionOf(creation) : OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) return FailWithLastError();
    // The item may have been replaced between the status and the open.
    BY_HANDLE_FILE_INFORMATION status{};
    if (!InfoOfHandle(file.Get(), &status)) return false;
    if (status.dwFileAttributes & kNotARegularFile) return Fail(kCrtAccessDenied);
    handle_ = reinterpret_cast<intptr_t>(file.Release());
    writable_ = writable;
    return Succeed();
}

int64_t OpenedFile::ReadSome(uint64_t position, void* buffer, size_t count) {
    OVERLAPPED at = At(position);
    DWORD n = 0;
    if (ReadFile(Native(handle_), buffer, DWORD(count), &n, &at)) return n;
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    FailWithLastError();
    return -1;
}

int64_t OpenedFile::WriteSome(uint64_t position, const void* data, size_t count) {
    OVERLAPPED at = At(position);
    DWORD n = 0;
    if (WriteFile(Native(handle_), data, DWORD(count), &n, &at)) return n;
    FailWithLastError();
    return -1;
}

bool OpenedFile::GetSize(uint64_t* size) {
    if (!Valid()) return Fail(kCrtBadDescriptor);
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(Native(handle_), &length)) return FailWithLastError();
    *size = length.QuadPart > 0 ? uint64_t(length.QuadPart) : 0;
    return Succeed();
}

// Neither open shares deletion: while this handle is open its name cannot
// be removed, renamed away or replaced, so the name it was opened at is
// still its own.
bool OpenedFile::IsAt(const ItemRef& item) const {
    return Valid() && item.Valid() && item.WindowsPath() == openedAt_;
}

bool OpenedFile::SetSize(uint64_t size) {
    if (!Valid()) return Fail(kCrtBadDescriptor);
    if (!writable_) return Fail(kCrtAccessDenied);
    if (size > kLargestOffset) return Fail(kCrtFileTooBig);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = int64_t(size);
    if (!SetFileInformationByHandle(Native(handle_), FileEndOfFileInfo, &end, sizeof end)) return FailWithLastError();
    return Succeed();
}

// Windows has no call that starts writing a file's cache back without
// waiting for it; FlushFileBuffers does all of it.
bool OpenedFile::StartWriteBackToStorage() { return Succeed(); }

bool OpenedFile::FlushToStorage() {
    // A file opened for reading has nothing of ours to flush (and Windows
    // refuses FlushFileBuffers without write access).
    if (!writable_) return Succeed();
    if (!FlushFileBuffers(Native(handle_))) return FailWithLastError();
    return Succeed();
}

}  // namespace vantry::platform
