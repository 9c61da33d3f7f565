// The library's own files (log, markers) on the wide Win32 calls, so an
// application-data folder outside the code page is reached as it is named.
#include "platform/native_files.h"

#include "platform/win32/win32_files.h"

#include <limits>

namespace vantry::platform {

using namespace win32;

namespace {

// The wide path for the system; an absolute drive path goes in the long
// form, so that the library's folders are not held to MAX_PATH. "." and ".."
// are left for the system to fold (the long form would take them as names).
std::wstring WideOrEmpty(const std::string& path) {
    std::wstring wide = Utf16Of(path).value_or(std::wstring());
    bool driveAbsolute = wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/') &&
                         ((wide[0] >= L'A' && wide[0] <= L'Z') || (wide[0] >= L'a' && wide[0] <= L'z'));
    if (!driveAbsolute) return wide;
    std::wstring longForm = L"\\\\?\\";
    for (wchar_t c : wide) {
        if (c == L'/') c = L'\\';
        if (c == L'\\' && !longForm.empty() && longForm.back() == L'\\' && longForm.size() > 4) continue;
        longForm += c;
    }
    for (const wchar_t* dots : {L"\\.\\", L"\\..\\"})
        if ((longForm + L'\\').find(dots) != std::wstring::npos) return wide;
    return longForm;
}

}  // namespace

char NativeSeparator() { return '\\'; }
bool IsNativeSeparator(char c) { return c == '\\' || c == '/'; }

bool NativePathExists(const std::string& path) {
    std::wstring wide = WideOrEmpty(path);
    return !wide.empty() && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CanOpenForReading(const std::string& path) {
    std::wstring wide = WideOrEmpty(path);
    if (wide.empty()) return false;
    UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.Valid();
}

bool CreateNativeFolder(const std::string& path) {
    std::wstring wide = WideOrEmpty(path);
    return !wide.empty() && CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

bool MakeOwnerOnlyFile(const std::string& path) {
    std::wstring wide = WideOrEmpty(path);
    if (wide.empty()) return false;
    // No security descriptor of our own: the one inherited from the folder
    // is what the user's profile grants, and the file is the user's.
    UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return file.Valid() && GetFileInformationByHandle(file.Get(), &info) &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

bool RenameNativeFile(const std::string& from, const std::string& to) {
    std::wstring wideFrom = WideOrEmpty(from), wideTo = WideOrEmpty(to);
    // Without MOVEFILE_REPLACE_EXISTING an existing `to` makes it fail.
    return !wideFrom.empty() && !wideTo.empty() && MoveFileExW(wideFrom.c_str(), wideTo.c_str(), 0) != 0;
}

std::optional<std::string> ReadSmallNativeFile(const std::string& path, size_t maxBytes) {
    std::wstring wide = WideOrEmpty(path);
    if (wide.empty()) return std::nullopt;
    UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return std::nullopt;
    const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes || size >= std::numeric_limits<DWORD>::max()) return std::nullopt;
    std::string bytes(size_t(size) + 1, '\0');  // one more: a file that grew meanwhile is seen
    size_t filled = 0;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.Get(), bytes.data() + filled, DWORD(bytes.size() - filled), &read, nullptr))
            return std::nullopt;
        if (read == 0) break;
        filled += read;
        if (filled == bytes.size()) return std::nullopt;  // larger than it said
    }
    bytes.resize(filled);
    return bytes;
}

bool ReplaceNativeFileDurably(const std::string& path, std::string_view bytes) {
    const std::wstring target = WideOrEmpty(path), fresh = WideOrEmpty(path + ".new");
    if (target.empty() || fresh.empty() || bytes.size() > std::numeric_limits<DWORD>::max()) return false;
    bool ok;
    {
        // CREATE_ALWAYS over a crash's leftover; the ACL comes from the folder,
        // as for MakeOwnerOnlyFile.
        UniqueHandle file(CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        DWORD written = 0;
        ok = file.Valid() && WriteFile(file.Get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
             written == bytes.size() && FlushFileBuffers(file.Get());
    }
    ok = ok && MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) DeleteFileW(fresh.c_str());
    return ok;
}

AppendOnlyFile AppendOnlyFile::Open(const std::string& path) {
    AppendOnlyFile file;
    std::wstring wide = WideOrEmpty(path);
    if (wide.empty()) return file;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
    // also when another process appends to the same log. Readers may follow it.
    HANDLE handle = CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    UniqueHandle opened(handle);
    // A link planted at the log's name is refused, never written through.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!opened.Valid() || !GetFileInformationByHandle(opened.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return file;
    file.handle_ = reinterpret_cast<intptr_t>(opened.Release());
    return file;
}

bool AppendOnlyFile::Write(std::string_view bytes) {
    if (!IsOpen()) return false;
    if (bytes.size() > std::numeric_limits<DWORD>::max()) return false;
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), DWORD(bytes.size()), &written, nullptr))
        return false;
    return written == bytes.size();
}

bool AppendOnlyFile::Close() {
    if (!IsOpen()) return true;
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    handle_ = kNone;
    return CloseHandle(handle) != 0;
}

}  // namespace vantry::platform
