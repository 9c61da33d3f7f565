#include "share/share_registry.h"

#include <optional>

#include "platform/drive_paths.h"
#include "platform/file_services.h"
#include "platform/item_status.h"
#include "share/export_paths.h"
#include "share/path_rules.h"

namespace vantry::share {

namespace {

std::string TextOrEmpty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

std::optional<std::string> BaseFolderInDriveForm(const char* text) {
    return text == nullptr ? std::nullopt : platform::HostPathInDriveForm(text);
}

// Drops one trailing separator and makes the first character the given
// separator. A text that does not begin with a separator gets one in front
// rather than losing its first character.
std::string WithLeadingSeparator(std::string text, char leading) {
    if (!text.empty() && IsSeparator(text.back())) text.pop_back();
    if (text.empty()) return text;
    if (IsSeparator(text.front()))
        text.front() = leading;
    else
        text.insert(text.begin(), leading);
    return text;
}

// The root local folder must be a folder strictly below the base folder,
// since it is removed with its content at unload.
bool NamesFolderBelow(std::string_view root) {
    bool anyComponent = false;
    size_t start = 0;
    for (size_t i = 0; i <= root.size(); ++i) {
        if (i == root.size() || IsSeparator(root[i])) {
            std::string_view part = root.substr(start, i - start);
            if (part == "." || part == "..") return false;
            anyComponent = anyComponent || !part.empty();
            start = i + 1;
        }
    }
    return anyComponent;
}

}  // namespace

ShareRegistry::ShareRegistry(ExportTable& exports) : exports_(exports) {}

ShareRegistry::~ShareRegistry() {
    std::lock_guard host(hostLock_);
    std::lock_guard state(stateLock_);
    itemsByName_.clear();
    ForgetOpenedTopsLocked();
    RemoveRootLocalFolder();
}

void ShareRegistry::RemoveRootLocalFolder() {
    if (root_.virtualPath.empty()) return;  // no Start ever set up a root
    // A missing folder is no error; any other failure leaves what could not be
    // removed in place, as there is no one left to report it to.
    (void)platform::RemoveFolderTreeBelow(root_.baseFolder, root_.virtualPath);
}

bool ShareRegistry::IsUsableBaseFolder(const char* text) { return BaseFolderInDriveForm(text).has_value(); }

bool ShareRegistry::SetBaseFolder(const char* text) {
    std::lock_guard host(hostLock_);
    // Kept in drive form, so the root local folder joins and maps like every
    // other path the library holds: "/tmp/base/" becomes "C:\tmp\base".
    std::optional<std::string> drive = BaseFolderInDriveForm(text);
    if (!drive) return false;
    std::string base = std::move(*drive);
    if (!base.empty() && IsSeparator(base.back())) {
        separator_ = base.back();
        base.pop_back();
    } else if (base.size() > 2) {
        // Only a real separator is taken: the third character of "C:data" is no separator.
        bool longForm = base.compare(0, 3, "\\\\?") == 0;
        if (!longForm && base[1] == ':' && IsSeparator(base[2]))
            separator_ = base[2];
        else if (longForm && base.size() > 6 && base[3] == '\\' && IsSeparator(base[6]))
            separator_ = base[6];
    }
    baseFolder_ = std::move(base);
    return true;
}

bool ShareRegistry::AddRootExport(const char* rootSharePath, const char* alias) {
    std::lock_guard host(hostLock_);
    if (rootSharePath == nullptr || alias == nullptr || baseFolder_.empty()) return false;
    std::string root = WithLeadingSeparator(rootSharePath, '\\');
    if (!NamesFolderBelow(root)) return false;
    std::string key = WithLeadingSeparator(alias, '/');
    // A root change waits for the calls in progress, as Unshare does.
    std::unique_lock use(inUse_);
    if (!exports_.Insert(key, root)) return false;

    std::lock_guard state(stateLock_);
    rootBeforeExport_ = root_;
    rootExportKey_ = key;
    rootExportPending_ = true;
    root_.baseFolder = baseFolder_;
    root_.virtualPath = IsSeparator(root.front()) ? root : separator_ + root;
    root_.localFolder = baseFolder_ + root_.virtualPath;
    ForgetOpenedTopsLocked();
    return true;
}

void ShareRegistry::SetRootSharePath(const char* rootSharePath) {
    std::lock_guard host(hostLock_);
    rootSharePath_ = TextOrEmpty(rootSharePath);
    rootExportPending_ = false;  // the start-up went through
}

void ShareRegistry::UndoRootExport() {
    std::lock_guard host(hostLock_);
    if (!rootExportPending_) return;
    std::unique_lock use(inUse_);
    exports_.Erase(rootExportKey_);
    std::lock_guard state(stateLock_);
    root_ = rootBeforeExport_;
    ForgetOpenedTopsLocked();
    rootExportPending_ = false;
}

void ShareRegistry::ClearForStop() {
    std::lock_guard host(hostLock_);
    rootSharePath_.clear();
    sharedPaths_.clear();
    rootExportPending_ = false;
    std::unique_lock use(inUse_);
    exports_.Clear();
    std::lock_guard state(stateLock_);
    itemsByName_.clear();
    ForgetOpenedTopsLocked();
}

bool ShareRegistry::AddItemExport(const std::string& realPath, const std::string& sharePath) {
    if (exports_.Contains(sharePath)) return false;
    std::optional<std::string> normalized = NormalizeRealPath(realPath);
    if (!normalized) return false;

    // Everything that can refuse the item is settled before any table changes.
    const bool belowRoot = sharePath.compare(0, rootSharePath_.size(), rootSharePath_) == 0;
    ShareItem item;
    if (belowRoot) {
        item.name = sharePath.substr(rootSharePath_.size());
        const std::string& rootVirtual = root_.virtualPath;
        item.fullPath = rootVirtual;
        bool joined = (!rootVirtual.empty() && IsSeparator(rootVirtual.back())) ||
                      (!item.name.empty() && IsSeparator(item.name.front()));
        if (!joined) item.fullPath += separator_;
        item.fullPath += item.name;
        item.realPath = *normalized;
        if (item.name.size() >= kShareItemFieldBytes || item.fullPath.size() >= kShareItemFieldBytes ||
            item.realPath.size() >= kShareItemFieldBytes)
            return false;
        platform::ItemKind kind = platform::ReadItemKind(item.realPath);
        if (kind == platform::ItemKind::kError) return false;
        item.kind = kind == platform::ItemKind::kFolder ? ShareItemKind::kFolder : ShareItemKind::kFile;
    }

    if (!exports_.Insert(sharePath, *normalized)) return false;
    if (belowRoot) {
        std::lock_guard state(stateLock_);
        std::string name = item.name;
        itemsByName_.emplace(std::move(name), std::move(item));  // an existing name stays unchanged
        ForgetOpenedTopsLocked();
    }
    return true;
}

bool ShareRegistry::FindShareItemLocked(const std::string& path, std::string* real) const {
    for (const auto& entry : itemsByName_) {
        if (entry.second.fullPath == path) {
            *real = entry.second.realPath;
            return true;
        }
    }
    return false;
}

bool ShareRegistry::FindFolderItemAboveLocked(const std::string& path, std::string* local) const {
    const ShareItem* best = nullptr;
    for (const auto& entry : itemsByName_) {
        const ShareItem& item = entry.second;
        if (item.kind != ShareItemKind::kFolder || path.size() <= item.fullPath.size() ||
            !LiesAtOrBelow(path, item.fullPath))
            continue;
        if (best == nullptr || item.fullPath.size() > best->fullPath.size()) best = &item;
    }
    if (best == nullptr) return false;
    std::string_view rest = std::string_view(path).substr(best->fullPath.size());
    while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
    std::string joined = best->realPath;
    if (!rest.empty()) {
        if (!IsSeparator(joined.back())) joined += '\\';
        for (char c : rest) joined += IsSeparator(c) ? '\\' : c;
    }
    *local = std::move(joined);
    return true;
}

bool ShareRegistry::TranslateToLocalPath(const std::string& stored, std::string* local) const {
    std::lock_guard state(stateLock_);
    const std::string& rootVirtual = root_.virtualPath;
    const std::string& rootLocal = root_.localFolder;
    if (rootVirtual.empty()) return FindShareItemLocked(stored, local);

    // A local path inside the root local folder is first made virtual again.
    std::string path = stored;
    if (LiesAtOrBelow(stored, rootLocal)) path = rootVirtual + stored.substr(rootLocal.size());

    if (path == rootVirtual) {
        *local = rootLocal;
        return true;
    }
    if (FindShareItemLocked(path, local)) return true;
    // Below a shared folder's full path lies that folder's content, not the
    // placeholder's: MNT of "/alias/item/sub" names what LOOKUP of "sub" in
    // the item names.
    if (FindFolderItemAboveLocked(path, local)) return true;
    // Any other path below the root stands for the same place in the root
    // local folder; left as it is it would name a path of the current drive.
    if (LiesAtOrBelow(path, rootVirtual)) {
        *local = rootLocal + path.substr(rootVirtual.size());
        return true;
    }
    return false;
}

bool ShareRegistry::IsCurrentTopLocked(const std::string& top) const {
    if (!root_.localFolder.empty() && top == root_.localFolder) return true;
    for (const auto& entry : itemsByName_)
        if (entry.second.realPath == top) return true;
    return false;
}

bool ShareRegistry::ShareTopOf(const std::string& localPath, std::string* top) const {
    std::lock_guard state(stateLock_);
    const std::string* best = nullptr;
    if (!root_.localFolder.empty() && LiesAtOrBelow(localPath, root_.localFolder)) best = &root_.localFolder;
    for (const auto& entry : itemsByName_) {
        const ShareItem& item = entry.second;
        bool inside = item.kind == ShareItemKind::kFolder ? LiesAtOrBelow(localPath, item.realPath)
                                                           : localPath == item.realPath;
        if (inside && (best == nullptr || item.realPath.size() > best->size())) best = &item.realPath;
    }
    if (best == nullptr) return false;
    *top = *best;
    return true;
}

std::vector<std::string> ShareRegistry::FolderTops() const {
    std::lock_guard state(stateLock_);
    std::vector<std::string> tops;
    for (const auto& entry : itemsByName_)
        if (entry.second.kind == ShareItemKind::kFolder) tops.push_back(entry.second.realPath);
    if (!root_.localFolder.empty()) tops.push_back(root_.localFolder);
    return tops;
}

bool ShareRegistry::ChildrenNameThemselves(const std::string& folder, const std::string& top) const {
    if (folder.empty() || IsSeparator(folder.back())) return false;
    auto strictlyBelowFolder = [&folder](std::string_view path) {
        return path.size() > folder.size() && LiesAtOrBelow(path, folder);
    };
    std::lock_guard state(stateLock_);
    const std::string& rootLocal = root_.localFolder;
    const std::string& rootVirtual = root_.virtualPath;
    // A top below the folder could be a child's own share, a full path below
    // it a child that translates elsewhere.
    if (!rootLocal.empty() && strictlyBelowFolder(rootLocal)) return false;
    if (!rootVirtual.empty() && strictlyBelowFolder(rootVirtual)) return false;
    // The children's top is the folder's innermost folder top: no file top
    // can be a child, and the folder itself must not be one.
    const std::string* innermost = nullptr;
    if (!rootLocal.empty() && LiesAtOrBelow(folder, rootLocal)) innermost = &rootLocal;
    for (const auto& entry : itemsByName_) {
        const ShareItem& item = entry.second;
        if (strictlyBelowFolder(item.realPath) || strictlyBelowFolder(item.fullPath)) return false;
        if (item.kind != ShareItemKind::kFolder) {
            if (item.realPath == folder) return false;
            continue;
        }
        if (LiesAtOrBelow(folder, item.realPath) && (innermost == nullptr || item.realPath.size() > innermost->size()))
            innermost = &item.realPath;
    }
    if (innermost == nullptr || *innermost != top) return false;
    if (rootVirtual.empty()) return true;  // only full paths translate, none below the folder
    if (LiesAtOrBelow(folder, rootLocal)) {
        // A child's path goes through its virtual form and back unless a
        // full path below the folder's virtual form catches it.
        const std::string virtualFolder = rootVirtual + folder.substr(rootLocal.size());
        for (const auto& entry : itemsByName_) {
            const std::string& full = entry.second.fullPath;
            if (full.size() > virtualFolder.size() && LiesAtOrBelow(full, virtualFolder)) return false;
            // Inside a shared folder's placeholder every child translates into the item.
            if (entry.second.kind == ShareItemKind::kFolder && LiesAtOrBelow(virtualFolder, full)) return false;
        }
        return true;
    }
    // Outside the root local folder only paths in the root virtual path translate.
    return !LiesAtOrBelow(folder, rootVirtual);
}

std::shared_ptr<const platform::ShareTop> ShareRegistry::OpenedTop(const std::string& top) const {
    std::shared_ptr<const platform::ShareTop> kept;
    {
        std::lock_guard state(stateLock_);
        auto found = openedTops_.find(top);
        if (found != openedTops_.end()) kept = found->second;
    }
    // Checked and opened outside the lock: other calls do not wait on the file system.
    if (kept && kept->StillCurrent()) return kept;
    std::shared_ptr<const platform::ShareTop> opened = platform::ShareTop::Open(top);
    if (opened) {
        std::lock_guard state(stateLock_);
        // Kept only while the top is still one: a share change in between forgot them all.
        if (IsCurrentTopLocked(top)) openedTops_[top] = opened;
    }
    return opened;
}

MountTarget ShareRegistry::Examine(const std::string& resolvedPath, platform::ItemIdentity* identity) const {
    std::string local;
    if (!TranslateToLocalPath(resolvedPath, &local)) local = resolvedPath;
    std::string top;
    if (!ShareTopOf(local, &top)) return MountTarget::kRefused;
    platform::ItemRef item;
    switch (platform::OpenBeneath(top, local, &item)) {
        case platform::WalkResult::kOk: {
            platform::ItemIdentity found;
            if (!item.GetIdentity(&found)) return MountTarget::kMissing;
            if (identity != nullptr) *identity = found;
            return MountTarget::kExists;
        }
        case platform::WalkResult::kMissing:
            return MountTarget::kMissing;
        default:  // a link on the way, a step out, or a failed walk: never mounted
            return MountTarget::kRefused;
    }
}

std::string ShareRegistry::RootLocalFolder() const {
    std::lock_guard state(stateLock_);
    return root_.localFolder;
}

std::string ShareRegistry::RootVirtualPath() const {
    std::lock_guard state(stateLock_);
    return root_.virtualPath;
}

char ShareRegistry::Separator() const {
    std::lock_guard host(hostLock_);
    return separator_;
}

}  // namespace vantry::share
