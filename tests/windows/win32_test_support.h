// Helpers of the Windows back-end tests: UTF-8 of wide texts and a fresh
// temporary folder in drive form.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/wine.h"

namespace vantry::test {

inline std::string Utf8(const std::wstring& wide) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), text.data(), bytes, nullptr, nullptr);
    return text;
}

// A fresh folder under the system's temporary folder, removed with its
// content (read-only entries included) at the end.
class TempFolder {
public:
    TempFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                (L"vantry_win_" + std::to_wstring(random()) + std::to_wstring(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The UTF-8 drive form the library works with ("C:\...\vantry_win_...").
    std::string Drive() const { return Utf8(path_.wstring()); }

private:
    std::filesystem::path path_;
};

}  // namespace vantry::test
