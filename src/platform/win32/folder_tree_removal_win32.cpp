// Removal of a whole folder tree on long paths ("\\?\", so no length limit
// short of the system's own), one level at a time with an explicit stack.
//
// Every folder from the item down to the one being emptied is pinned (opened
// as it is, checked to be no reparse point, held without FILE_SHARE_DELETE),
// so none of them can be renamed or replaced by a junction meanwhile and the
// listing of a path always lists the folder that was entered. A reparse point
// met anywhere (symbolic link, junction, mount point) is removed as the link
// it is and never entered.
#include "platform/file_services.h"

#include "platform/win32/win32_files.h"

#include <string>
#include <vector>

namespace vantry::platform {

using namespace win32;

namespace {

// The entries of a folder but "." and ".."; a folder that cannot be listed is an error.
bool ListNames(const std::wstring& folder, std::vector<std::wstring>* names) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(JoinPath(folder, L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? Succeed() : FailWithLastError();
    bool complete = true;
    do {
        std::wstring_view name(found.cFileName);
        if (name != L"." && name != L"..") names->emplace_back(name);
    } while (FindNextFileW(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) complete = FailWithLastError();
    FindClose(search);
    return complete ? Succeed() : false;
}

// Windows refuses to remove a read-only entry; a link keeps its attributes
// (changing them could reach what it points to).
void ClearReadOnly(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

// Removes anything but a folder to enter: a file, or a link of any kind.
bool RemoveNonFolder(const std::wstring& path, DWORD attributes) {
    ClearReadOnly(path, attributes);
    bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) != 0
                                                           : DeleteFileW(path.c_str()) != 0;
    if (removed) return Succeed();
    return CrtErrorOfWin32(GetLastError()) == kCrtNoEntry ? Succeed() : FailWithLastError();  // gone already is fine
}

class TreeRemoval {
public:
    TreeRemoval(std::string windowsPath, const RemovedItemSink& removed)
        : windowsPath_(std::move(windowsPath)), removed_(removed) {}

    bool Run(const std::wstring& path) {
        if (!Enter(path, std::wstring())) return false;
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.pending.empty()) {
                if (!Leave()) return false;
                continue;
            }
            std::wstring name = std::move(level.pending.back());
            level.pending.pop_back();
            if (!RemoveEntry(name)) return false;
        }
        return Succeed();
    }

private:
    struct Level {
        UniqueHandle pin;
        std::wstring path;  // long form
        std::string name;   // UTF-8, for the Windows path of reports
        std::vector<std::wstring> pending;
    };

    void Report(const std::string& path) const {
        if (removed_) removed_(path);
    }

    std::string ReportedPath(const std::string& name) const {
        std::string path = windowsPath_;
        for (size_t i = 1; i < levels_.size(); ++i) path += "\\" + levels_[i].name;
        if (!name.empty()) path += "\\" + name;
        return path;
    }

    bool Enter(const std::wstring& path, const std::wstring& name) {
        Level level;
        switch (PinFolder(path, &level.pin)) {
            case PinResult::kPinned: break;
            case PinResult::kMissing: return Succeed();
            case PinResult::kLink:
            case PinResult::kNotFolder: return Fail(kCrtAccessDenied);  // replaced meanwhile
            case PinResult::kError: return false;
        }
        if (!ListNames(path, &level.pending)) return false;
        level.path = path;
        level.name = Utf8Of(name).value_or(std::string());
        levels_.push_back(std::move(level));
        return true;
    }

    bool RemoveEntry(const std::wstring& name) {
        std::wstring path = JoinPath(levels_.back().path, name);
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return CrtErrorOfWin32(GetLastError()) == kCrtNoEntry ? true : FailWithLastError();
        if (IsPlainFolder(attributes)) return Enter(path, name);
        if (!RemoveNonFolder(path, attributes)) return false;
        Report(ReportedPath(Utf8Of(name).value_or(std::string())));
        return true;
    }

    // Removes the emptied folder on top of the stack; its pin goes first.
    bool Leave() {
        Level& level = levels_.back();
        level.pin.Reset();
        ClearReadOnly(level.path, GetFileAttributesW(level.path.c_str()));
        if (!RemoveDirectoryW(level.path.c_str())) return FailWithLastError();
        Report(ReportedPath(std::string()));
        levels_.pop_back();
        return true;
    }

    std::string windowsPath_;  // of the tree's own folder, without trailing separators
    const RemovedItemSink& removed_;
    std::vector<Level> levels_;
};

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

}  // namespace

bool ItemRef::RemoveTree(const RemovedItemSink& removed) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    const std::wstring& path = PathOfItem(parent_);
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailWithLastError();
    std::string windowsPath = WithoutTrailingSeparators(windowsPath_);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (!RemoveNonFolder(path, attributes)) return false;
        if (removed) removed(windowsPath);
        return Succeed();
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(kCrtNotDirectory);
    return TreeRemoval(std::move(windowsPath), removed).Run(path);
}

}  // namespace vantry::platform
