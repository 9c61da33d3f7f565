/*
 * Builds the paths of the log marker and the log folder below the application-data folder, and
 * creates the log folder on demand. Failures travel as an empty text or -1, and an empty log path
 * leaves the log writer without a file.
 */
#include "log/app_data.h"

#include "platform/environment.h"
#include "platform/native_files.h"

namespace vantry::log {

namespace {
constexpr size_t kMaxAppDataLength = 1024;
// The log folder adds 26 characters to an application-data path without a trailing separator, so
// one longer than 234 fails in makeDir.
constexpr size_t kMaxMakeDirLength = 260;
}  // namespace

std::string GetAppDataPath() {
    std::string folder = platform::ApplicationDataFolder();
    if (folder.size() > kMaxAppDataLength) return std::string();
    return folder;
}

int makeDir(const std::string& path) {
    if (path.size() > kMaxMakeDirLength) return -1;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!platform::IsNativeSeparator(path[i])) continue;
        // The prefix keeps its separator: "/a/b/" is tried as "/", "/a/" and "/a/b/", while in
        // "/a/b" the "b" is not created.
        std::string prefix = path.substr(0, i + 1);
        if (platform::NativePathExists(prefix)) continue;
        if (!platform::CreateNativeFolder(prefix)) return -1;
    }
    return 0;
}

std::string PathUnder(const std::string& appData, std::initializer_list<const char*> components, bool asFolder) {
    const char separator = platform::NativeSeparator();
    std::string path = appData;
    for (const char* component : components) {
        // "/data" and "/data/" both give "/data/Lumaro".
        if (path.empty() || path.back() != separator) path += separator;
        path += component;
    }
    if (asFolder) path += separator;
    return path;
}

std::string LogMarkerPath(const std::string& appData) { return PathUnder(appData, {"Lumaro", "logs", "debug"}, false); }

std::string GetLogPath(const std::string& appData) {
    // PathUnder would turn an empty appData into a path starting at the root.
    if (appData.empty()) return std::string();
    // Without the trailing separator makeDir would leave out the last folder.
    std::string folder = PathUnder(appData, {"Lumaro", "logs", "tesselPlugin"}, true);
    if (makeDir(folder) != 0) return std::string();
    return folder;
}

std::string GetLogPath() { return GetLogPath(GetAppDataPath()); }

}  // namespace vantry::log
