// Windows-form paths on every platform. The library works with drive paths
// ("C:\dir\file", the long form "\\?\C:\dir\file", "\" or "/" as separator)
// in UTF-8. The Win32 back end hands them to the system as they are; the
// POSIX back end maps each drive letter to a folder from one setting, the
// environment variable VANTRY_DRIVES ("C=/,D=/mnt/data"); without it C:
// means "/". Letters compare without case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantry::platform {

// The system path of a Windows-form drive path: none for anything that is
// not a drive path (relative, UNC, "\\?\UNC\"), or a drive with no mapping.
std::optional<std::string> ToNativePath(std::string_view windowsPath);

// The Windows-form drive path ("C:\dir\file", "\" separators, no long-path
// prefix) of an absolute system path, through the longest mapped folder
// that contains it; none when no drive maps above it.
std::optional<std::string> FromNativePath(std::string_view nativePath);

// A path the host hands the library (Init's base folder, Share's real path)
// in drive form, or none when it is in no form the system takes:
// - a drive path ("C:\x", "C:/x", "C:x", "\\?\C:\x") comes back as given,
//   on every system;
// - on POSIX an absolute system path ("/home/me/docs") comes back as the
//   drive path that names the same item (FromNativePath), or none when no
//   drive maps above it. Windows has no such second form.
// Relative paths, UNC paths and empty texts are in neither form.
std::optional<std::string> HostPathInDriveForm(std::string_view hostPath);

// Whether the system serves a Windows-form path of this length, whatever its
// depth: on POSIX one of fewer than PATH_MAX bytes (the terminator makes
// PATH_MAX); on Windows one whose long form "\\?\C:\..." has fewer than
// 32767 UTF-16 units. False for the empty text and, on Windows, for one that
// is not valid UTF-8. Counted, not converted: every handle made or resolved
// asks this.
bool FitsSystemPathLimit(std::string_view windowsPath);

// The process's current folder in Windows form; none when no drive maps it.
std::optional<std::string> CurrentFolder();

}  // namespace vantry::platform
