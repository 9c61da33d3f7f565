/*
 * Computes relative paths between drive paths purely as text. Each path is parsed into a drive
 * letter and a list of resolved components; the shared leading components are dropped, what
 * remains of the start becomes climbs, and what remains of the end is appended. The link text is
 * built from two such computations, one to test that the target lies under the top and one for the
 * answer.
 */
#include "platform/relative_paths.h"

#include <algorithm>
#include <vector>

#include "platform/path_components.h"

namespace vantry::platform {

namespace {

constexpr std::string_view kLongPathPrefix = "\\\\?\\";

// Folds A to Z only; other bytes, such as those of UTF-8 letters, must match exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameComponent(std::string_view a, std::string_view b, LetterCase letterCase) {
    if (a.size() != b.size()) return false;
    if (letterCase == LetterCase::kSignificant) return a == b;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// The parts are views into the parsed text, which must outlive them.
struct DrivePath {
    char drive = 0;  // lower case
    std::vector<std::string_view> parts;
};

// The drive and the components of an absolute drive path, dots resolved
// without climbing above the drive's root; none for anything else.
std::optional<DrivePath> ParseDrivePath(std::string_view path) {
    // A prefixed UNC path such as "\\?\UNC\x" becomes "UNC\x" and then fails the drive test.
    if (path.substr(0, kLongPathPrefix.size()) == kLongPathPrefix) path.remove_prefix(kLongPathPrefix.size());
    if (path.size() < 2 || !IsAsciiLetter(path[0]) || path[1] != ':') return std::nullopt;
    // "C:" alone is the drive's root; "C:x" is relative to the drive's current folder.
    if (path.size() > 2 && !IsWindowsSeparator(path[2])) return std::nullopt;
    DrivePath parsed;
    parsed.drive = LowerAscii(path[0]);
    for (std::string_view part : SplitPathComponents(path.substr(2), IsWindowsSeparator)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parsed.parts.empty()) parsed.parts.pop_back();
            continue;
        }
        parsed.parts.push_back(part);
    }
    return parsed;
}

}  // namespace

bool IsAbsoluteDrivePath(std::string_view path) { return ParseDrivePath(path).has_value(); }

// Not the opposite of IsAbsoluteDrivePath: "C:x" and "\x" are false for both.
bool IsRelativePath(std::string_view path) {
    if (path.empty()) return true;
    if (IsWindowsSeparator(path[0])) return false;
    return !(path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':');
}

std::optional<std::string> RelativePathTo(std::string_view from, FromKind fromKind, std::string_view to,
                                          LetterCase letterCase) {
    std::optional<DrivePath> start = ParseDrivePath(from);
    std::optional<DrivePath> end = ParseDrivePath(to);
    if (!start || !end || start->drive != end->drive) return std::nullopt;
    if (fromKind == FromKind::kFile && !start->parts.empty()) start->parts.pop_back();

    size_t common = 0;
    while (common < start->parts.size() && common < end->parts.size() &&
           SameComponent(start->parts[common], end->parts[common], letterCase))
        ++common;

    // From folder "C:\a\b" to "C:\a\c\d" one component is common, which leaves one climb and gives
    // "..\c\d". From "C:\a" to "C:\a\b" nothing is climbed, so "." goes in front: ".\b".
    std::vector<std::string_view> steps(start->parts.size() - common, "..");
    if (steps.empty()) steps.push_back(".");
    steps.insert(steps.end(), end->parts.begin() + long(common), end->parts.end());
    std::string relative(steps.front());
    for (size_t i = 1; i < steps.size(); ++i) {
        relative += '\\';
        relative += steps[i];
    }
    return relative;
}

std::optional<std::string> LinkTextOfDrivePathTarget(std::string_view linkPath, std::string_view top,
                                                     std::string_view target, LetterCase letterCase) {
    // Inside the top the way from the top climbs nothing.
    std::optional<std::string> fromTop = RelativePathTo(top, FromKind::kFolder, target, letterCase);
    // A way that climbs nothing starts with ".", so a leading ".." means the target lies outside
    // the top.
    if (!fromTop || *fromTop == ".." || fromTop->compare(0, 3, "..\\") == 0) return std::nullopt;
    std::optional<std::string> relative =
        RelativePathTo(FolderOfWindowsPath(linkPath), FromKind::kFolder, target, letterCase);
    if (relative) std::replace(relative->begin(), relative->end(), '\\', '/');
    return relative;
}

}  // namespace vantry::platform
