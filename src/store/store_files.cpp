#include "store/store_files.h"

#include "log/app_data.h"
#include "platform/native_files.h"

namespace vantry::store {

std::string StoreFolder(const std::string& appData) {
    if (appData.empty()) return std::string();
    std::string folder = log::PathUnder(appData, {"Lumaro", "handles"}, true);
    if (log::makeDir(folder) != 0) return std::string();
    return folder;
}

std::string StoreFolder() { return StoreFolder(log::GetAppDataPath()); }

bool MakePrivate(const StoreFiles& files) {
    if (!platform::MakeOwnerOnlyFile(files.database)) return false;
    for (const std::string& companion : {files.Log(), files.Index()})
        if (platform::NativePathExists(companion) && !platform::MakeOwnerOnlyFile(companion)) return false;
    return true;
}

std::string SetAside(const StoreFiles& files, long long stampMilliseconds) {
    // A second set-aside within the same millisecond takes the next free name.
    std::string target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = files.database + ".set-aside-" + std::to_string(stampMilliseconds + attempt);
        StoreFiles moved{candidate};
        if (!platform::NativePathExists(candidate) && !platform::NativePathExists(moved.Log()) &&
            !platform::NativePathExists(moved.Index())) {
            target = candidate;
            break;
        }
    }
    if (target.empty()) return std::string();
    StoreFiles moved{target};
    // The companions first: a database without them is whole as it stands,
    // a log left behind would be replayed into the next database.
    if (platform::NativePathExists(files.Log()) && !platform::RenameNativeFile(files.Log(), moved.Log()))
        return std::string();
    if (platform::NativePathExists(files.Index()) && !platform::RenameNativeFile(files.Index(), moved.Index()))
        return std::string();
    if (platform::NativePathExists(files.database) && !platform::RenameNativeFile(files.database, target))
        return std::string();
    return target;
}

}  // namespace vantry::store
