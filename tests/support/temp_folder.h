// A fresh temporary folder for the lifetime of the object, and an
// application-data folder built in one: the marker files of the log writer
// and of the TLS switch can be placed in it, and it can be made the
// process's APPDATA (the earlier value comes back when it ends).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "support/environment_variables.h"

namespace vantry::test {

class TempFolder {
public:
    explicit TempFolder(const std::string& namePrefix) {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                (namePrefix + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Text() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

class TempAppData : public TempFolder {
public:
    TempAppData() : TempFolder("vantry-appdata-") {}
    ~TempAppData() {
        for (auto& [name, value] : saved_) {
            if (value) SetVariable(name.c_str(), value->c_str());
            else UnsetVariable(name.c_str());
        }
    }
    // The marker that switches logging on.
    TempAppData& WithLogging() { return Touch("Lumaro/logs/debug"); }
    // The marker that switches TLS off.
    TempAppData& WithoutTls() { return Touch("Lumaro/cert/ssl_disable"); }
    // Points APPDATA, XDG_CONFIG_HOME and HOME here, so nothing the
    // library or a child process does lands in the real home.
    TempAppData& MakeCurrent() {
        for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            SetVariable(name, Text().c_str());
        }
        return *this;
    }
    std::filesystem::path LogFolder() const { return Path() / "Lumaro" / "logs" / "tesselPlugin"; }

private:
    TempAppData& Touch(const std::string& relative) {
        std::filesystem::path file = Path() / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file).put('\n');
        return *this;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantry::test
