// A fresh temporary folder mapped as a drive letter for the lifetime of the
// object; the folder goes (read-only parts included) when it ends.
//
// POSIX: a new folder under the temporary folder, mapped through
// VANTRY_DRIVES; the earlier setting comes back at the end.
// Windows: the drive itself, which the test harness maps to an empty folder
// of its own holding the marker file kTestDriveMarker (scripts/build-windows.sh
// maps T: so for the Wine run; on Windows "subst T: <folder>" and the marker
// do the same). Without the marker the drive is never touched. Its content
// but the marker is removed at both ends, so these tests run one at a time.
#pragma once

#include "support/windows_header.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantry::test {

#ifdef _WIN32
inline constexpr const wchar_t* kTestDriveMarker = L"vantry-test-drive";
#endif

class TempDrive {
public:
    // mappingPrefix goes before this drive's entry, e.g. "C=/," to keep C: as /.
    TempDrive(const std::string& namePrefix, char letter, const std::string& mappingPrefix = "") {
#ifdef _WIN32
        (void)namePrefix;
        (void)mappingPrefix;
        folder_ = std::filesystem::path(std::string(1, letter) + ":\\");
        if (!std::filesystem::exists(folder_ / kTestDriveMarker)) {
            // Refusing here keeps a real drive of that letter safe.
            folder_.clear();
            throw std::runtime_error(std::string("drive ") + letter + ": is not a test drive (no marker file)");
        }
        Empty();
#else
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  (namePrefix + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder_);
        if (const char* old = std::getenv("VANTRY_DRIVES")) oldDrives_ = old;
        ::setenv("VANTRY_DRIVES", (mappingPrefix + letter + "=" + folder_.string()).c_str(), 1);
#endif
    }
    ~TempDrive() {
#ifdef _WIN32
        if (!folder_.empty()) Empty();
#else
        if (oldDrives_) ::setenv("VANTRY_DRIVES", oldDrives_->c_str(), 1);
        else ::unsetenv("VANTRY_DRIVES");
        MakeWritable();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
#endif
    }
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }

private:
#ifdef _WIN32
    // With the long form "\\?\": std::filesystem of mingw-w64 cannot reach
    // the paths over 260 units that some cases make. Links are removed as links.
    static void RemoveContents(const std::wstring& folder, bool keepMarker) {
        std::vector<WIN32_FIND_DATAW> entries;
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            std::wstring_view name = found.cFileName;
            if (name != L"." && name != L".." && !(keepMarker && name == kTestDriveMarker)) entries.push_back(found);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        for (const WIN32_FIND_DATAW& entry : entries) {
            std::wstring child = folder + L"\\" + entry.cFileName;
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (isFolder && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveContents(child, false);
            if (isFolder) RemoveDirectoryW(child.c_str());
            else DeleteFileW(child.c_str());
        }
    }
    void Empty() const {
        std::wstring root = L"\\\\?\\" + folder_.wstring();
        if (root.back() == L'\\') root.pop_back();
        RemoveContents(root, true);
    }
#else
    void MakeWritable() const {
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(folder_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
#endif

    std::filesystem::path folder_;
    std::optional<std::string> oldDrives_;
};

}  // namespace vantry::test
