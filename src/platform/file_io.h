// The data of regular files, reached through the ItemRef of a no-follow walk
// (file_services.h): opening, positional reads and writes, size, and flushing
// to stable storage. Nothing is buffered in user space: a write is in the
// file (the system's cache) when WriteAt returns, so every later read or
// status of the file sees it; Flush makes it survive a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_services.h"

namespace vantry::platform {

enum class FileCreation {
    kOpenExisting,      // "r+b": the file must exist (kCrtNoEntry)
    kOpenOrCreate,      // created empty when missing, kept as it is otherwise
    kCreateNew,         // created; anything already there gives kCrtExists
    kCreateOrTruncate,  // "wb": created, or an existing file cut to length 0
};

// One open regular file. Move-only; closes the file when destroyed.
//
// Only regular files are opened: a link (never followed), a folder, a FIFO
// or a device is refused with kCrtAccessDenied and never opened, so nothing
// blocks on a FIFO. Opening for writing refuses a read-only file
// (kCrtAccessDenied), as Windows does even for administrators. Creation
// never goes through a link: a link at the name is refused, or counts as an
// existing item for kCreateNew. The top of a share that is a file can be
// opened; a missing top is never created.
class OpenedFile {
public:
    OpenedFile() = default;
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Each closes any file held before. False with LastCrtError on failure.
    bool OpenForReading(const ItemRef& item);
    bool OpenForWriting(const ItemRef& item, FileCreation creation);

    bool Valid() const { return handle_ != kInvalid; }
    bool Writable() const { return writable_; }

    // Reads up to `count` bytes at `offset`, as many as the file has there:
    // *got < count only at the end of the file (0 at or beyond it).
    bool ReadAt(uint64_t offset, void* buffer, size_t count, size_t* got);

    // Writes all `count` bytes at `offset`, extending the file when needed.
    // On a failure *written tells how many went in before it. A file opened
    // for reading gives kCrtBadDescriptor; an offset past the largest file
    // size kCrtFileTooBig.
    bool WriteAt(uint64_t offset, const void* data, size_t count, size_t* written);

    bool GetSize(uint64_t* size);

    // Whether `item` still names this open file: false for another name,
    // and once the name was removed or leads to another file (replaced by
    // another program), so a kept file is never used in place of the one a
    // name gives now. On POSIX the item's device and inode are compared with
    // the file's; Windows shares no deletion with an open file, so there its
    // name can neither go nor move while it is open, and the name is compared.
    bool IsAt(const ItemRef& item) const;

    // Grows the file with zeros or cuts it; needs a file opened for writing
    // (kCrtAccessDenied otherwise).
    bool SetSize(uint64_t size);

    // Forces the file's data and size to stable storage (`FlushFileBuffers`).
    // A failure (kCrtIo, kCrtNoSpace, kCrtQuota...) means that data written
    // since the last successful flush may be lost.
    bool Flush();

    // Starts writing the file's changed data to storage and returns without
    // waiting for it, so that a Flush after it has less left to wait for (it
    // still forces everything). Where the system has no such call (Windows)
    // it does nothing. A failure is one of a flush: data written since the
    // last successful flush may be lost. A file opened for reading has
    // nothing of ours to write.
    bool StartWriteBack();

    // Closes the file, reporting what the system says about the last writes.
    // Closing nothing succeeds.
    bool Close();

private:
    static constexpr intptr_t kInvalid = -1;
    bool Open(const ItemRef& item, bool writable, FileCreation creation);
    // Open, and the item's path kept for IsAt.
    bool OpenAt(const ItemRef& item, bool writable, FileCreation creation);
    // The back end's close of a handle; true when the system reports no error.
    static bool CloseHandleOf(intptr_t handle);
    // The back end's flush of a valid handle, and its start of the write-back
    // of one opened for writing.
    bool FlushToStorage();
    bool StartWriteBackToStorage();
    // One positional read or write of at most kLargestTransfer bytes, as the
    // system makes it: the count moved, 0 at the end of the file (or, writing,
    // when nothing went in), -1 with the error recorded.
    int64_t ReadSome(uint64_t position, void* buffer, size_t count);
    int64_t WriteSome(uint64_t position, const void* data, size_t count);

    static constexpr uint64_t kLargestOffset = uint64_t(INT64_MAX);
    static constexpr size_t kLargestTransfer = size_t(1) << 30;  // fits a DWORD and an ssize_t

    intptr_t handle_ = kInvalid;  // POSIX: a descriptor
    bool writable_ = false;
    std::string openedAt_;  // the Windows-form path of the item it was opened on
    // POSIX: the open file's device and inode, read once at open for IsAt.
    uint64_t openedDevice_ = 0;
    uint64_t openedInode_ = 0;
};

}  // namespace vantry::platform
