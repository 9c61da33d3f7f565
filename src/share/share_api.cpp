// The checks of the Share and Unshare exports, in the order the host relies on.
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "nfs/path_text.h"
#include "platform/file_services.h"
#include "platform/item_status.h"
#include "share/export_paths.h"
#include "share/path_rules.h"
#include "share/share_registry.h"
#include "vantryserver.h"

namespace vantry::share {

namespace {

// A host parameter: its UTF-8 form, or empty for a null pointer, an invalid
// text, or one that needs 512 bytes or more with its NUL.
std::string HostParameter(const char16_t* text) {
    if (text == nullptr) return {};
    size_t length = 0;
    while (length < nfs::kTextMeasureLimit && text[length] != u'\0') ++length;
    return nfs::WideToUtf8Limited(std::u16string_view(text, length));
}

std::string WithinHostLimit(const std::string& text) {
    return text.size() + 1 >= nfs::kPathBufferUnits ? std::string() : text;
}

// A normalized path's components without "." and with ".." taken back, ASCII
// letters folded: the form every spelling of one folder shares on Windows,
// whose names ignore case. Only compared, never opened.
std::string ComparableForm(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i != path.size() && !IsSeparator(path[i])) continue;
        const std::string_view part = path.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string form;
    for (std::string_view part : parts) {
        form += '\\';
        for (char c : part) form += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return form;
}

bool IsReservedTop(const std::string& path) { return path == "\\share\\" || path == "\\root\\"; }

bool BeginsWithSeparator(const std::string& path) { return path[0] == '/' || path[0] == '\\'; }

// A share path given with "/" uses "/" throughout; one given with "\" is kept as it is.
std::string ConvertSeparators(std::string path) {
    if (path[0] == '/') std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Nothing at a real path in a form the registry takes: a share of it would be
// listed as an empty entry that no client can open. A path in no such form,
// or one whose status cannot be read (a loop of links), is left to the
// export's own checks.
bool NamesNothing(const std::string& realPath) {
    std::optional<std::string> normalized = NormalizeRealPath(realPath);
    if (!normalized || platform::ReadItemKind(*normalized) != platform::ItemKind::kFileOrMissing) return false;
    platform::ItemRef item;
    return platform::OpenBeneath(*normalized, *normalized, &item) == platform::WalkResult::kMissing;
}

}  // namespace

int64_t ShareRegistry::Share(const char16_t* fileName, const char16_t* realPath, const char16_t* sharePath,
                              bool started) {
    return ShareUtf8(HostParameter(fileName), HostParameter(realPath), HostParameter(sharePath), started);
}

int64_t ShareRegistry::Unshare(const char16_t* sharePath, bool started) {
    return UnshareUtf8(HostParameter(sharePath), started);
}

int64_t ShareRegistry::ShareUtf8(const std::string& fileNameText, const std::string& realPathText,
                                  const std::string& sharePathText, bool started) {
    const std::string fileName = WithinHostLimit(fileNameText);
    const std::string realPath = WithinHostLimit(realPathText);
    const std::string sharePathGiven = WithinHostLimit(sharePathText);

    std::lock_guard host(hostLock_);
    if (!started) return VANTRY_SHARE_NOT_STARTED;
    if (rootSharePath_.empty()) return VANTRY_SHARE_ROOT_EMPTY;
    if (fileName.empty()) return VANTRY_SHARE_FILE_NAME_INVALID;
    if (realPath.empty()) return VANTRY_SHARE_REAL_PATH_INVALID;
    if (IsReservedTop(realPath)) return VANTRY_SHARE_REAL_PATH_NOT_SUPPORTED;
    if (InStagingFolderLocked(realPath)) return VANTRY_SHARE_REAL_PATH_IN_STAGING;
    if (sharePathGiven.empty()) return VANTRY_SHARE_SHARE_PATH_INVALID;
    if (!BeginsWithSeparator(sharePathGiven)) return VANTRY_SHARE_SHARE_PATH_ERROR;
    const std::string sharePath = ConvertSeparators(sharePathGiven);
    if (IsReservedTop(sharePath)) return VANTRY_SHARE_SHARE_PATH_NOT_SUPPORTED;
    if (sharedPaths_.count(sharePath) != 0) return VANTRY_SHARE_SHARE_PATH_EXISTS;
    if (NamesNothing(realPath)) return VANTRY_SHARE_REAL_PATH_NOT_FOUND;
    if (!AddItemExport(realPath, sharePath)) return VANTRY_SHARE_MOUNT_EXPORT_FAILED;
    sharedPaths_.emplace(sharePath, realPath);
    return VANTRY_OK;
}

bool ShareRegistry::InStagingFolderLocked(const std::string& realPath) const {
    if (root_.localFolder.empty()) return false;
    const std::optional<std::string> real = NormalizeRealPath(realPath);
    const std::optional<std::string> staging = NormalizeRealPath(root_.localFolder);
    if (!real || !staging) return false;  // a real path in no form is refused later (16)
    return LiesAtOrBelow(ComparableForm(*real), ComparableForm(*staging));
}

int64_t ShareRegistry::UnshareUtf8(const std::string& sharePathText, bool started) {
    const std::string sharePathGiven = WithinHostLimit(sharePathText);

    std::lock_guard host(hostLock_);
    if (!started) return VANTRY_UNSHARE_NOT_STARTED;
    if (sharePathGiven.empty()) return VANTRY_UNSHARE_SHARE_PATH_INVALID;
    if (!BeginsWithSeparator(sharePathGiven)) return VANTRY_UNSHARE_SHARE_PATH_ERROR;
    const std::string sharePath = ConvertSeparators(sharePathGiven);
    if (IsReservedTop(sharePath)) return VANTRY_UNSHARE_SHARE_PATH_NOT_SUPPORTED;
    if (sharedPaths_.count(sharePath) == 0) return VANTRY_UNSHARE_SHARE_PATH_NOT_FOUND;

    // Calls in progress finish first; later ones no longer find the item.
    std::unique_lock use(inUse_);
    exports_.Erase(sharePath);
    if (sharePath.compare(0, rootSharePath_.size(), rootSharePath_) == 0) {
        // Removing by name alone: another item with the same real path must not
        // keep this one alive.
        std::lock_guard state(stateLock_);
        itemsByName_.erase(sharePath.substr(rootSharePath_.size()));
        ForgetOpenedTopsLocked();
    }
    sharedPaths_.erase(sharePath);
    return VANTRY_OK;
}

}  // namespace vantry::share
