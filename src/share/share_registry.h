// The share registry: the root share given to Start and the single files and
// folders given to Share, with the translation of the virtual paths that the
// file handle table stores into local paths.
//
// Locks: host threads (Init, Start, Share, Unshare, Stop) are serialised by
// hostLock_; the state that connection threads read (root paths, items) is
// also guarded by stateLock_, and the export table by its own lock. inUse_
// is the call gate: NFS and MOUNT calls hold it shared while they act (MOUNT
// lets go before it calls the host); Unshare, Stop and the root changes of
// Start take it exclusively, so they wait for the calls in progress. Order:
// hostLock_, inUse_, then one of the other two; never both of those at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "nfs/file_handle_table.h"
#include "platform/file_services.h"
#include "platform/threads.h"
#include "share/export_table.h"
#include "share/mount_targets.h"

namespace vantry::share {

// An item's name, full (virtual) path and real path must each fit 259 bytes.
constexpr size_t kShareItemFieldBytes = 260;

enum class ShareItemKind : int32_t { kFile = 1, kFolder = 2 };

struct ShareItem {
    std::string fullPath;  // root virtual path, separator, name
    std::string name;      // share path without the root share path in front
    std::string realPath;  // normalized real path
    ShareItemKind kind = ShareItemKind::kFile;
};

class ShareRegistry final : public nfs::IStoredPathTranslator, public IMountTargets {
public:
    explicit ShareRegistry(ExportTable& exports);
    // Discards the items and removes the root local folder with its content,
    // but only a real folder strictly below the base folder, never through a link.
    ~ShareRegistry();
    ShareRegistry(const ShareRegistry&) = delete;
    ShareRegistry& operator=(const ShareRegistry&) = delete;

    // Whether Init's base folder is in a form the system takes (a drive path,
    // or on POSIX an absolute system path below a mapped drive).
    static bool IsUsableBaseFolder(const char* text);
    // Init's base folder, kept in drive form; also picks the separator used to
    // join paths. A folder that is not usable changes nothing and gives false.
    bool SetBaseFolder(const char* text);
    // Start's mount-export set-up: alias -> root virtual path in the export table.
    // False (Start returns 4) when the alias is taken, the base folder is empty,
    // or the root share path has no component or a "." or ".." component.
    bool AddRootExport(const char* rootSharePath, const char* alias);
    // gRootSharePath, kept as given.
    void SetRootSharePath(const char* rootSharePath);
    // A failed Start takes back what its AddRootExport added.
    void UndoRootExport();

    // The exports; UTF-16 parameters, result codes 0, 7 to 16 and 28, 0 and 17 to 21.
    int64_t Share(const char16_t* fileName, const char16_t* realPath, const char16_t* sharePath, bool started);
    int64_t Unshare(const char16_t* sharePath, bool started);
    // The same on UTF-8 texts already converted (at most 511 bytes each, else empty).
    int64_t ShareUtf8(const std::string& fileName, const std::string& realPath, const std::string& sharePath,
                      bool started);
    int64_t UnshareUtf8(const std::string& sharePath, bool started);

    // Stop: root texts, items, shared paths and the export table emptied.
    void ClearForStop();

    // Stored path -> local path: the root virtual path and paths below it into
    // the root local folder, a shared item's full path into its real path and
    // a path below a shared folder's full path into the same place below its
    // real path.
    // False when the path is none of these; the caller then keeps it.
    bool TranslateToLocalPath(const std::string& stored, std::string* local) const override;
    // Whether a local path lies inside a current share (the root local folder,
    // or a shared item's real path, the top itself included; below a file item
    // nothing lies), and the innermost such top.
    bool ShareTopOf(const std::string& localPath, std::string* top) const;
    // The tops of the shares that are folders: the shared folders, then the root local folder.
    std::vector<std::string> FolderTops() const;
    // Whether every child folder "\" name (a name without separators) of a
    // folder in the share of top translates to itself and has top as its
    // ShareTopOf. Conservative: false whenever a top, a real path or a full
    // path lies below the folder, or the translation could change a child.
    bool ChildrenNameThemselves(const std::string& folder, const std::string& top) const;
    // The top ShareTopOf gave, opened once and kept until the host shares or
    // unshares (or Stop), and opened again when its path no longer leads to
    // it; none when it cannot be opened.
    std::shared_ptr<const platform::ShareTop> OpenedTop(const std::string& top) const;
    // A resolved mount path, translated like a stored path, must name an
    // existing object inside a current share, reached without a link below its top.
    MountTarget Examine(const std::string& resolvedPath, platform::ItemIdentity* identity = nullptr) const override;

    // What a call holds while it acts on shared items (see the locks above):
    // when Unshare or Stop returns, no call acts on what they took back.
    std::shared_lock<platform::FairSharedMutex> HoldForCall() const override { return std::shared_lock(inUse_); }

    std::string RootLocalFolder() const;
    std::string RootVirtualPath() const;
    char Separator() const;

private:
    struct RootPaths {
        std::string baseFolder;  // the base folder the root local folder was formed from
        std::string virtualPath;
        std::string localFolder;
    };

    // Whether a real path is the root local folder (the staging folder, where
    // the host keeps its items' placeholders) or lies inside it, in any
    // spelling: shared, a client could remove other items' placeholders.
    // hostLock_ held.
    bool InStagingFolderLocked(const std::string& realPath) const;
    // Share's mount-export step for one item; changes nothing when it fails.
    bool AddItemExport(const std::string& realPath, const std::string& sharePath);
    // The real path of the item whose full path equals path exactly.
    bool FindShareItemLocked(const std::string& path, std::string* real) const;
    // The path strictly below the full path of a shared folder (the longest
    // such), as the same place below the folder's real path.
    bool FindFolderItemAboveLocked(const std::string& path, std::string* local) const;
    void RemoveRootLocalFolder();
    bool IsCurrentTopLocked(const std::string& top) const;
    // The tops may have changed: each is opened again when next used.
    void ForgetOpenedTopsLocked() { openedTops_.clear(); }

    ExportTable& exports_;

    mutable std::mutex hostLock_;
    // Guarded by hostLock_.
    char separator_ = '\\';
    std::string baseFolder_;
    std::string rootSharePath_;   // gRootSharePath
    std::map<std::string, std::string> sharedPaths_;  // gSharedPaths: share path -> real path as given
    bool rootExportPending_ = false;                  // what UndoRootExport may take back
    std::string rootExportKey_;
    RootPaths rootBeforeExport_;

    mutable platform::FairSharedMutex inUse_;  // the call gate

    mutable std::mutex stateLock_;
    // Guarded by stateLock_ (written with hostLock_ held as well).
    RootPaths root_;
    std::map<std::string, ShareItem> itemsByName_;
    // Tops opened by calls: top path -> the kept top.
    mutable std::map<std::string, std::shared_ptr<const platform::ShareTop>> openedTops_;
};

}  // namespace vantry::share
