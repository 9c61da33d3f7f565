// A fresh temporary folder mapped as a drive letter through VANTRY_DRIVES for
// the lifetime of the object; the earlier setting comes back and the folder
// goes (read-only parts included) when it ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace vantry::test {

class TempDrive {
public:
    // mappingPrefix goes before this drive's entry, e.g. "C=/," to keep C: as /.
    TempDrive(const std::string& namePrefix, char letter, const std::string& mappingPrefix = "") {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  (namePrefix + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder_);
        if (const char* old = std::getenv("VANTRY_DRIVES")) oldDrives_ = old;
        ::setenv("VANTRY_DRIVES", (mappingPrefix + letter + "=" + folder_.string()).c_str(), 1);
    }
    ~TempDrive() {
        if (oldDrives_) ::setenv("VANTRY_DRIVES", oldDrives_->c_str(), 1);
        else ::unsetenv("VANTRY_DRIVES");
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(folder_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder_, ignored);
    }
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::optional<std::string> oldDrives_;
};

}  // namespace vantry::test
