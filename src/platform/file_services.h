// File services for the NFS procedures on Windows-form UTF-8 drive paths
// ("C:\dir\f.txt" or "\\?\C:\dir\f.txt", see drive_paths.h). A path that
// does not map to the system behaves as missing.
//
// Every item is reached from the top of the share it lies in: the top is the
// host's choice and is followed even when it is a link, but below it no
// component is ever taken through a symbolic link or junction, and the item
// itself is examined as it is (a link as a link). Every operation acts
// through the ItemRef that such a walk gives, so nothing here reads, lists or
// changes what a link below a top points to.
//
// Not emulated on POSIX: the Windows share modes ("deny write to others") of
// the Windows opens; other processes keep full access meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::platform {

// Windows attribute flags as GetFileAttributesW reports them.
inline constexpr uint32_t kAttributeReadOnly = 0x1;
inline constexpr uint32_t kAttributeHidden = 0x2;
inline constexpr uint32_t kAttributeSystem = 0x4;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeArchive = 0x20;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kAttributeReparsePoint = 0x400;

// C run-time error numbers with the values of the Windows C run-time (not
// those of the host system; the POSIX back end maps every errno explicitly,
// anything unlisted becomes kCrtIo).
inline constexpr int kCrtNoError = 0;
inline constexpr int kCrtNotPermitted = 1;      // EPERM
inline constexpr int kCrtNoEntry = 2;           // ENOENT
inline constexpr int kCrtIo = 5;                // EIO
inline constexpr int kCrtBadDescriptor = 9;     // EBADF
inline constexpr int kCrtNoMemory = 12;         // ENOMEM
inline constexpr int kCrtAccessDenied = 13;     // EACCES
inline constexpr int kCrtBusy = 16;             // EBUSY
inline constexpr int kCrtExists = 17;           // EEXIST
inline constexpr int kCrtCrossDevice = 18;      // EXDEV
inline constexpr int kCrtNotDirectory = 20;     // ENOTDIR
inline constexpr int kCrtIsDirectory = 21;      // EISDIR
inline constexpr int kCrtInvalid = 22;          // EINVAL
inline constexpr int kCrtTooManyOpenFiles = 24; // EMFILE, ENFILE
inline constexpr int kCrtFileTooBig = 27;       // EFBIG
inline constexpr int kCrtNoSpace = 28;          // ENOSPC
inline constexpr int kCrtReadOnlyVolume = 30;   // EROFS
inline constexpr int kCrtTooManyLinks = 31;     // EMLINK
inline constexpr int kCrtNameTooLong = 38;      // ENAMETOOLONG
inline constexpr int kCrtNotEmpty = 41;         // ENOTEMPTY
// EDQUOT, ERROR_DISK_QUOTA_EXCEEDED: the Windows C run-time has no number
// for it, so this one is the layer's own (the nfsstat3 value of the same).
inline constexpr int kCrtQuota = 69;

// The C run-time error number of the last operation of this header on the
// calling thread: kCrtNoError after a success, the reason after a failure.
// Refusals of this layer itself (a link, a folder where a file is needed, a
// file where a folder is needed) give kCrtAccessDenied or kCrtNotDirectory
// as noted at each operation.
int LastCrtError();

// What a FIFO, socket or device node is; Windows has none of them.
enum class SpecialFile : uint8_t { kNone, kFifo, kSocket, kCharacterDevice, kBlockDevice };

// What the status of an item shows, links not followed.
//
// attributes, POSIX mapping:
//   folder                      kAttributeDirectory
//   regular file                kAttributeArchive
//   folder or file without any write permission bit (owner, group and
//   others all clear)           also kAttributeReadOnly
//   symbolic link               kAttributeReparsePoint, plus
//                               kAttributeDirectory when it points to a
//                               folder; never read-only (links carry no
//                               permissions of their own)
//   FIFO, socket, device        kAttributeSystem only, and special tells
//                               which (never opened for data)
//   kAttributeHidden and kAttributeNormal are never set on POSIX.
// size, linkCount and the times are the item's own, also for a link (its
// size is the length of its target text). Times are seconds since
// 1970-01-01 UTC truncated toward zero, as the Windows file-time conversion
// does (1.5 s before 1970 gives -1, not -2), and the nanoseconds within that
// second: exact from 1970 on (to the 100 ns of a Windows file time); a time
// before 1970 has none, so seconds and nanoseconds always name one instant.
// The change time is the status change (st_ctim on POSIX, ChangeTime of
// FILE_BASIC_INFO on Windows), not the last write.
// The `_wchmod` modes of ChangeWritePermission: read and write for the
// owner, or read only.
inline constexpr uint32_t kPermissionReadWrite = 0x180;
inline constexpr uint32_t kPermissionReadOnly = 0x100;

// Which object an item is, whatever its name: POSIX: the device (st_dev)
// and inode number, with the birth time (statx's btime, where the file
// system keeps one) as the guard that tells an inode number handed to a new
// file apart from the removed one's; Windows: the volume serial number and
// the 128-bit file id of FileIdInfo (the 64-bit file index of
// GetFileInformationByHandle where FileIdInfo is not served), with the
// creation time as the guard (not under Wine, whose creation time moves
// with every write). The guard is 0 where none is kept. An identity of all
// zeros is unknown (the status was read another way).
struct ItemIdentity {
    uint64_t volume = 0;
    uint64_t fileLow = 0;   // the inode number; the low half of the file id
    uint64_t fileHigh = 0;  // 0 on POSIX; the high half of the file id
    uint64_t guard = 0;     // POSIX: nanoseconds since 1970; Windows: the FILETIME's 100 ns units

    bool Known() const { return volume != 0 || fileLow != 0 || fileHigh != 0; }
    friend bool operator==(const ItemIdentity&, const ItemIdentity&) = default;
};

struct ItemInfo {
    ItemIdentity identity;
    uint32_t attributes = 0;
    SpecialFile special = SpecialFile::kNone;
    uint32_t deviceMajor = 0;  // of a device node
    uint32_t deviceMinor = 0;
    uint64_t size = 0;
    uint32_t linkCount = 0;
    int64_t lastAccessTime = 0;
    int64_t lastWriteTime = 0;
    int64_t changeTime = 0;
    uint32_t lastAccessNanoseconds = 0;
    uint32_t lastWriteNanoseconds = 0;
    uint32_t changeNanoseconds = 0;
};

// The finest step of the times this layer reads and sets: 1 ns on POSIX,
// the 100 ns of a file time on Windows (a file system may keep coarser ones).
uint32_t TimeResolutionNanoseconds();

// Space and file slots of the volume an item lies on.
struct FreeSpace {
    uint64_t freeBytesForCaller = 0;  // statvfs f_bavail * f_frsize
    uint64_t totalBytes = 0;          // f_blocks * f_frsize
    uint64_t totalFreeBytes = 0;      // f_bfree * f_frsize
    // POSIX: f_files, f_ffree, f_favail. Windows has no fixed number of
    // files: each file needs one record of kNominalFileBytes, so the counts
    // are the bytes divided by it, at most the 2^32 - 1 files NTFS can hold.
    uint64_t totalFiles = 0;
    uint64_t freeFiles = 0;
    uint64_t freeFilesForCaller = 0;
};
inline constexpr uint64_t kNominalFileBytes = 1024;  // one NTFS file record

// What the process may do with an item by its permissions, links not
// followed: the access checks of the system (faccessat with the effective
// ids on POSIX). Windows answers from the read-only attribute, which its
// opens enforce even for administrators; access lists are not read.
struct ItemAccess {
    bool read = false;     // the data or the listing can be read
    bool write = false;    // the data can be written (a folder: entries made and removed)
    bool search = false;   // a folder: its entries can be reached
    bool changeFolder = false;  // the folder holding the item lets entries be made and removed
};

// What the file system behind an item allows in names and links.
struct NameLimits {
    uint32_t linkMax = 0;
    uint32_t nameMax = 0;
    bool ignoresCase = false;
};

enum class WalkResult {
    kOk,          // the item's folder was reached; the item itself may not exist (see Exists)
    kMissing,     // path or top does not map or exist, a folder on the way is missing or is a
                  // file, the path holds a NUL byte, or it is longer than the system serves
                  // (FitsSystemPathLimit; LastCrtError gives kCrtNameTooLong)
    kLinkInPath,  // a folder on the way below the top is a symbolic link or junction
    kNotBeneath,  // the path is not the top or below it, or holds a "." or ".." component
    kError,       // the walk failed for another reason (LastCrtError tells which)
};

class ItemRef;

// What a symbolic link stores, as a client is to read it.
enum class LinkTargetForm {
    kText,       // text: the target as stored (on Windows with "/" for "\"), relative or absolute
    kDrivePath,  // Windows only: an absolute drive path ("C:\x", "\\?\C:\x"), text as stored
};

struct LinkTarget {
    LinkTargetForm form = LinkTargetForm::kText;
    std::string text;
};

// Told the Windows-form path of every item a tree removal took away,
// the items inside a folder before the folder itself.
using RemovedItemSink = std::function<void(const std::string& windowsPath)>;

// Walks from the top of a share to the item at `path`. The top is followed
// even when it is a link; below it every folder is opened without following
// links, and the item's final name is kept unresolved. On kOk *item refers to
// the item until it is destroyed; otherwise *item is left empty. A path equal
// to the top refers to the top itself, whatever it is (folder or file).
WalkResult OpenBeneath(std::string_view top, std::string_view path, ItemRef* item);

// The top of a share, opened once and kept, so that walks start from it
// without resolving the top's path again (its links are followed once, when
// it is opened). Confinement is the same as OpenBeneath's on the path: below
// the kept top no link is followed. Shared by the calls that walk from it;
// closes what it holds when the last of them lets it go.
class ShareTop : public std::enable_shared_from_this<ShareTop> {
public:
    // The opened top; none when it does not map or exist (a walk from its
    // path then gives the reason).
    static std::shared_ptr<const ShareTop> Open(std::string_view top);
    ~ShareTop();
    ShareTop(const ShareTop&) = delete;
    ShareTop& operator=(const ShareTop&) = delete;

    const std::string& Path() const { return path_; }
    // Whether the top's path still leads to what was opened (the host may
    // have moved, replaced or removed it since); when not, open it again.
    bool StillCurrent() const;

private:
    ShareTop() = default;
    friend WalkResult OpenBeneath(const ShareTop& top, std::string_view path, ItemRef* item);

    static constexpr intptr_t kNone = -1;
    std::string path_;           // the Windows-form path as the host gave it
    // POSIX: the top's texts, parsed once when it is opened, so that a walk
    // plans from them instead of mapping and splitting the top again.
    char driveLetter_ = 0;                 // upper case
    std::vector<std::string_view> parts_;  // the components after the drive, views into path_
    std::string lastName_;                 // the last of them as given (empty for a drive root)
    std::optional<std::string> driveSetting_;  // the drive mapping's text nativePath_ was mapped with
    std::string nativePath_;
    uint64_t device_ = 0, inode_ = 0;      // what the path led to when opened
    bool identified_ = false;
    intptr_t folder_ = kNone;    // POSIX: the top as a folder (none for a file top)
    int folderError_ = 0;        // POSIX: why it could not be opened as a folder
    intptr_t parent_ = kNone;    // POSIX: the folder holding the top
    int parentError_ = 0;
    std::string name_;           // POSIX: the top's real name in parent_ ("." for "/")
};

// OpenBeneath from a kept top: the same results as from its path, without
// resolving that path again.
WalkResult OpenBeneath(const ShareTop& top, std::string_view path, ItemRef* item);

// One item reached by OpenBeneath: an open handle of its parent folder and
// its final name. Move-only; closes its handle when destroyed.
class ItemRef {
public:
    ItemRef() = default;
    ~ItemRef();
    ItemRef(ItemRef&& other) noexcept;
    ItemRef& operator=(ItemRef&& other) noexcept;
    ItemRef(const ItemRef&) = delete;
    ItemRef& operator=(const ItemRef&) = delete;

    bool Valid() const { return parent_ != kInvalid; }
    // True when the item is the top of its share.
    bool IsTop() const { return isTop_; }
    // The Windows-form path it was opened with.
    const std::string& WindowsPath() const { return windowsPath_; }

    // The `_waccess`(path, 0) test: something, possibly a link, is there.
    bool Exists() const;

    // The item's status, links not followed (mapping at ItemInfo). False when
    // it cannot be read (missing: kCrtNoEntry).
    bool GetInfo(ItemInfo* info) const;

    // The item's identity alone (ItemInfo::identity), from the one status
    // read it needs: a link is not followed, nothing is opened for data.
    // False when it cannot be read (missing: kCrtNoEntry).
    bool GetIdentity(ItemIdentity* identity) const;

    // The item's final name as its folder stores it, or none when there is no
    // such entry: the find-first of the C run-time on the full path. On a
    // case-sensitive folder this is the name as given when it exists; in a
    // case-insensitive one (a casefold folder, FAT...) the folder is scanned
    // for the entry that matches without case and its stored spelling is
    // returned. The top of a share answers with the last component of the
    // top's path as the host gave it (empty for a drive root). When info is
    // given it receives the status read on the way, as GetInfo gives it, so
    // that a caller needing both reads the status once.
    std::optional<std::string> StoredName(ItemInfo* info = nullptr) const;

    // `_wchmod` semantics (kPermissionReadWrite, kPermissionReadOnly): only
    // the owner-write bit 0x80 of mode acts. Set:
    // owner write permission is added; clear: every write permission bit is
    // removed (the item becomes read-only). Other permission bits stay. A
    // link is not followed and fails (kCrtInvalid).
    bool ChangeWritePermission(uint32_t mode) const;

    // Sets the last-access and/or last-write time to the current time, of a
    // file, a folder or a link (the link's own times; its target is never
    // reached). FIFOs and devices are not opened for it (kCrtAccessDenied).
    bool SetTimesToNow(bool lastAccess, bool lastWrite) const;

    // Sets the last-access and/or last-write time to the given times (none:
    // left as it is), with the nanoseconds the system can hold, for the
    // items SetTimesToNow sets. Nanoseconds above 999999999 give kCrtInvalid.
    struct TimeToSet {
        int64_t seconds = 0;  // since 1970-01-01 UTC
        uint32_t nanoseconds = 0;
    };
    bool SetTimes(const std::optional<TimeToSet>& lastAccess, const std::optional<TimeToSet>& lastWrite) const;

    // Sets a regular file's length, growing it with zeros or cutting it.
    // Refused (kCrtAccessDenied) for anything but a regular file and for a
    // read-only file (no write permission bit), as a Windows "r+b" open
    // refuses it even for administrators. Sizes above 2^63 - 1 give
    // kCrtFileTooBig. FIFOs and devices are never opened.
    bool SetSize(uint64_t size) const;

    // Space and file slots of the volume the item lies on: a folder's own
    // volume, the volume of the folder holding anything else (a link is not
    // followed).
    bool GetFreeSpace(FreeSpace* space) const;

    // What the process may do with the item (see ItemAccess).
    bool GetAccess(ItemAccess* access) const;

    // The name and link limits of the item's file system (a folder's own,
    // else those of the folder holding it).
    bool GetNameLimits(NameLimits* limits) const;

    // ---- Namespace changes ------------------------------------------------
    // Each acts on the item's entry in its folder: a link is removed, renamed
    // or linked as the link it is, never followed. The top of a share is
    // never removed, renamed, replaced or created through these
    // (kCrtAccessDenied): it belongs to the host. Opening files for their
    // data is in file_io.h.

    // `_wremove`: removes a file, or a link of any kind as a link. A folder
    // (kCrtAccessDenied) and a read-only file (kCrtAccessDenied, as Windows
    // refuses it even to administrators; clear it first with
    // ChangeWritePermission) are refused. FIFOs and devices are removed.
    bool RemoveFile() const;

    // `_wmkdir`: creates the item as an empty folder. Something already there,
    // a link included, gives kCrtExists.
    bool CreateFolder() const;

    // `RemoveDirectoryW`: removes an empty folder (kCrtNotEmpty when it is
    // not), or a link that points to a folder as the link. A read-only folder
    // gives kCrtAccessDenied, anything else kCrtNotDirectory.
    bool RemoveEmptyFolder() const;

    // `RemoveFolderTree`: removes a folder with everything below it; a link
    // (to a folder or not) is removed as a link and never entered, wherever
    // it is met. Read-only files and folders are made writable first. Works
    // through folder handles, one level at a time, so depth and path length
    // are unbounded. The first failure ends the removal and is reported:
    // a folder that cannot be listed gives that error (kCrtAccessDenied...),
    // a file gives kCrtNotDirectory; what was removed before stays removed.
    // `removed` hears of every item taken away.
    bool RemoveTree(const RemovedItemSink& removed = {}) const;

    // `_wrename` from this item to `target` (another walk's item, possibly in
    // another folder). An existing target gives kCrtExists (remove it first);
    // renaming an entry onto itself succeeds and leaves it alone; a rename
    // that changes only the letter case of a name works also where the
    // folder ignores case. Across volumes: kCrtCrossDevice.
    bool RenameTo(const ItemRef& target) const;

    // `rename` onto an existing `target`, which is replaced in one step: no
    // moment shows the target's name missing, and a rename that fails leaves
    // the target as it was. A file or link replaces a file or link, a folder
    // an empty folder; a folder over a folder with content gives kCrtNotEmpty
    // (or kCrtExists), a file over a folder kCrtIsDirectory, a folder over a
    // file kCrtNotDirectory. A read-only target is replaced like any other.
    // When target is another name of the same file (two hard links), nothing
    // changes and it succeeds, as POSIX rename does. Windows replaces a
    // folder in two steps (the empty folder goes, then the move), since no
    // Win32 call replaces a folder; a failed move makes the folder again.
    bool RenameReplacing(const ItemRef& target) const;

    // Whether this item and `other` are one file reached by two names (or
    // one name twice): the same device and inode, or volume and file index.
    // False when either cannot be read.
    bool SameFileAs(const ItemRef& other) const;

    // `CreateHardLinkW`: makes `newName` another name of this file (a link is
    // linked as a link). Folders, FIFOs and devices: kCrtAccessDenied; an
    // existing newName: kCrtExists.
    bool CreateHardLink(const ItemRef& newName) const;

    // `CreateSymbolicLinkW`: makes the item a symbolic link whose target is
    // the client's text, stored as data and never resolved here. POSIX
    // stores the text byte for byte; Windows with "\" for each "/". An empty
    // text or one holding a NUL byte gives kCrtInvalid; an existing item
    // kCrtExists.
    bool CreateSymbolicLink(std::string_view target) const;

    // Reads the target of the item, a symbolic link (readlinkat / the
    // reparse point; never followed): POSIX gives the stored text byte for
    // byte; Windows gives a drive path as kDrivePath and any other text with
    // "/" separators. Anything but a link fails with kCrtInvalid, as
    // readlink does.
    bool ReadLinkTarget(LinkTarget* target) const;

private:
    friend WalkResult OpenBeneath(std::string_view top, std::string_view path, ItemRef* item);
    friend WalkResult OpenBeneath(const ShareTop& top, std::string_view path, ItemRef* item);
    friend class FolderListing;
    friend class OpenedFile;

    static constexpr intptr_t kInvalid = -1;
    void Close();
    // Both ends of a rename are open and neither is a share's top; else false
    // with the reason (kCrtNoEntry, kCrtAccessDenied).
    bool RenameEndsAllowed(const ItemRef& target) const;

    intptr_t parent_ = kInvalid;  // POSIX: the parent folder's descriptor; Windows: the
                                  // back end's record of the pinned folders and the path
    std::string name_;            // final name within parent_ ("." for a top that is "/")
    std::string topName_;         // for a top: its last component as the host gave it
    std::string windowsPath_;
    bool isTop_ = false;
    // POSIX: set when parent_ is the kept top's own descriptor (the item lies
    // in the top or is the top), held instead of a duplicate of it.
    std::shared_ptr<const ShareTop> borrowedFrom_;
};

// Whether an open file, or a folder an ItemRef pins, keeps its name from
// being renamed or removed (Windows: opened without FILE_SHARE_DELETE);
// false on POSIX, where names change under open items.
bool OpenItemsPinTheirNames();

// The `GetDriveTypeW` > 1 test: true for the root of a drive that maps to an
// existing folder ("C:", "C:\", "\\?\C:\", "/" also accepted as separator),
// false for any other path.
bool IsDriveRoot(std::string_view windowsPath);

// One entry of a folder listing; attributes as in ItemInfo (0 when the
// entry vanished before its status could be read). info is the entry's
// status read through the listing's own open folder (links not followed),
// so a caller needs no walk of its own for it; hasInfo is false when it could
// not be read. On Windows it comes from the folder's directory records,
// which hold no link count (always 1 here).
struct FolderEntry {
    std::string name;
    uint32_t attributes = 0;
    ItemInfo info;
    bool hasInfo = false;
};

enum class ListingResult {
    kOk,
    kNotDirectory,  // the item is a file, a link (never followed) or anything but a folder
    kMissing,       // nothing there
    kError,         // the folder could not be opened (LastCrtError tells why)
};

// Find-first/find-next over one folder: the entries in the system's order,
// including "." and ".." unless the folder is a drive root (IsDriveRoot of
// its Windows path). Move-only; closes the listing when destroyed. To start
// again, open a new one; skipping to a position is the caller's business.
class FolderListing {
public:
    FolderListing() = default;
    ~FolderListing();
    FolderListing(FolderListing&& other) noexcept;
    FolderListing& operator=(FolderListing&& other) noexcept;
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    // Starts the listing of `folder`, closing any earlier one.
    ListingResult Open(const ItemRef& folder);
    // The next entry (the first after Open: find-first); false at the end,
    // on a read failure, or when no listing is open.
    bool Next(FolderEntry* entry);
    // The same entry as Next would give, by name only: its status is not read.
    bool NextName(std::string* name);
    // Reads now the status of the entry named entry->name through the open
    // folder, as Next gives it (links not followed); false when no such
    // entry is there any more or no listing is open.
    bool StatusOf(FolderEntry* entry);

private:
    void Close();

    void* stream_ = nullptr;  // POSIX: a DIR*; Windows: the back end's search record
    bool skipDots_ = false;
};

}  // namespace vantry::platform
