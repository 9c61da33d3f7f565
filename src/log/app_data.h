// The folders under the user's application-data folder that the log writer
// and the TLS switch use, and the helper that creates them.
#pragma once

#include <initializer_list>
#include <string>

namespace vantry::log {

// The application-data folder (platform::ApplicationDataFolder) when it has
// 1 to 1024 characters; otherwise the empty text.
std::string GetAppDataPath();

// Creates every missing folder along path, up to its last separator.
// 0 on success; -1 when path is longer than 260 characters (nothing is
// created) or a folder cannot be created.
int makeDir(const std::string& path);

// appData + the components, joined with the platform's separator; a
// trailing separator follows when asFolder is set.
std::string PathUnder(const std::string& appData, std::initializer_list<const char*> components, bool asFolder);

// <appData>/Lumaro/logs/debug: its presence switches logging on.
std::string LogMarkerPath(const std::string& appData);
// <appData>/Lumaro/logs/tesselPlugin/, created; empty when appData is empty
// or the folder cannot be created.
std::string GetLogPath(const std::string& appData);
std::string GetLogPath();

}  // namespace vantry::log
