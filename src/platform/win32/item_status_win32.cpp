#include "platform/item_status.h"

#include "platform/win32/win32_files.h"

#include <string>
#include <vector>

#include "platform/drive_paths.h"
#include "platform/file_services.h"
#include "platform/path_components.h"

namespace vantry::platform {

using namespace win32;

namespace {

std::optional<std::wstring> LongNativePath(std::string_view windowsPath) {
    std::optional<std::string> native = ToNativePath(windowsPath);
    if (!native) return std::nullopt;
    std::optional<std::wstring> wide = Utf16Of(*native);
    if (!wide) return std::nullopt;
    return LongPathOf(*wide);
}

// Windows refuses to remove a read-only entry; the tree goes whole.
bool RemoveEntry(const std::wstring& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    // A link to a folder (symbolic link or junction) is a folder entry of its own.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
    return DeleteFileW(path.c_str()) != 0;
}

// Empties a folder. Each sub-folder is pinned and checked to be no reparse
// point before it is listed, so a junction that replaces a folder meanwhile
// is removed as a link, never entered.
bool RemoveContents(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(JoinPath(folder, L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    std::vector<WIN32_FIND_DATAW> entries;
    do {
        std::wstring_view name(found.cFileName);
        if (name != L"." && name != L"..") entries.push_back(found);
    } while (FindNextFileW(search, &found));
    FindClose(search);

    bool complete = true;
    for (const WIN32_FIND_DATAW& entry : entries) {
        std::wstring path = JoinPath(folder, entry.cFileName);
        if (IsPlainFolder(entry.dwFileAttributes)) {
            UniqueHandle pinned;
            PinResult pin = PinFolder(path, &pinned);
            if (pin == PinResult::kMissing) continue;
            if (pin == PinResult::kPinned) {
                if (!RemoveContents(path)) complete = false;
                pinned.Reset();
                if (!RemoveEntry(path, GetFileAttributesW(path.c_str()))) complete = false;
                continue;
            }
            if (pin != PinResult::kLink) {
                complete = false;
                continue;
            }
        }
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
        if (!RemoveEntry(path, attributes)) complete = false;
    }
    return complete;
}

}  // namespace

ItemKind ReadItemKind(std::string_view windowsPath) {
    std::optional<std::wstring> path = LongNativePath(windowsPath);
    if (!path) return ItemKind::kFileOrMissing;
    // Links followed: the kind of what the path finally names.
    UniqueHandle item(CreateFileW(path->c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!item.Valid()) return CrtErrorOfWin32(GetLastError()) == kCrtNoEntry ? ItemKind::kFileOrMissing : ItemKind::kError;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!InfoOfHandle(item.Get(), &info)) return ItemKind::kError;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ItemKind::kFolder : ItemKind::kFileOrMissing;
}

FolderRemoval RemoveFolderTreeBelow(std::string_view baseFolder, std::string_view relativePath) {
    std::vector<std::wstring> parts;
    for (std::string_view part : SplitPathComponents(relativePath, IsWindowsSeparator)) {
        if (part == "." || part == "..") return FolderRemoval::kRefused;
        std::optional<std::wstring> wide = Utf16Of(part);
        if (!wide) return FolderRemoval::kRefused;
        parts.push_back(std::move(*wide));
    }
    if (parts.empty()) return FolderRemoval::kRefused;
    std::optional<std::wstring> base = LongNativePath(baseFolder);
    if (!base) return FolderRemoval::kRefused;

    // The base folder is the host's own choice and may itself be reached through links.
    DWORD baseAttributes = GetFileAttributesW(base->c_str());
    if (baseAttributes == INVALID_FILE_ATTRIBUTES)
        return CrtErrorOfWin32(GetLastError()) == kCrtNoEntry ? FolderRemoval::kMissing : FolderRemoval::kFailed;

    std::vector<UniqueHandle> pins;
    std::wstring current = *base;
    for (const std::wstring& part : parts) {
        current = JoinPath(current, part);
        UniqueHandle pinned;
        switch (PinFolder(current, &pinned)) {
            case PinResult::kPinned: break;
            case PinResult::kMissing: return FolderRemoval::kMissing;
            case PinResult::kNotFolder:
            case PinResult::kLink: return FolderRemoval::kRefused;
            case PinResult::kError: return FolderRemoval::kFailed;
        }
        pins.push_back(std::move(pinned));
    }
    bool emptied = RemoveContents(current);
    pins.pop_back();  // the folder itself must be unpinned to go
    if (!emptied || !RemoveEntry(current, GetFileAttributesW(current.c_str()))) return FolderRemoval::kFailed;
    return FolderRemoval::kRemoved;
}

}  // namespace vantry::platform
