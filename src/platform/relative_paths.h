// Relative-path texts on Windows-form paths, the way the Windows shell path
// services compute them. Pure text functions: nothing here touches the file
// system, so both back ends and the NFS procedures share them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantry::platform {

// The `PathIsRelativeW` test: false for a path that starts with a separator
// ("\x", "/x", "\\?\C:\x") or with a drive designator ("C:\x", "C:x"), true
// for anything else, the empty text included.
bool IsRelativePath(std::string_view path);

// True for an absolute drive path: "C:", "C:\x", "C:/x", "\\?\C:\x"; false
// for "C:x" (relative to the drive's current folder), "\x", UNC and
// relative texts.
bool IsAbsoluteDrivePath(std::string_view path);

enum class FromKind {
    kFolder,  // the relative path starts in `from` itself
    kFile,    // `from` names a file: the relative path starts in its folder
};

enum class LetterCase {
    kIgnored,    // Windows: "C:\Data" and "c:\data" are one folder
    kSignificant,  // POSIX: they are two
};

// The `PathRelativePathToW` computation: the path that leads from `from` to
// `to`, "\"-separated, "..\" once per folder to climb, ".\" in front when
// none is climbed, "." for the same place. Both must be absolute drive paths
// on the same drive ("\" or "/" separators; a long-path prefix "\\?\" is
// ignored, so the two spellings of one path agree); "." and ".." components
// are resolved first, as the system resolves them. None when no relative
// path exists (relative or root-relative input, different drives, UNC).
std::optional<std::string> RelativePathTo(std::string_view from, FromKind fromKind, std::string_view to,
                                          LetterCase letterCase = LetterCase::kIgnored);

// What a client is told of a symbolic link whose target is an absolute
// drive path (a link a Windows host made): the relative path, "/"
// separators, from the folder of the link at `linkPath` to `target`, when
// the target lies at or below `top`, the top of the share the link lies in
// (all three Windows form). None for a target outside the share: the way
// there would show the client where the share lies on the host.
std::optional<std::string> LinkTextOfDrivePathTarget(std::string_view linkPath, std::string_view top,
                                                     std::string_view target, LetterCase letterCase);

}  // namespace vantry::platform
