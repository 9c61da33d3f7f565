// What OpenedFile does the same on both systems: ownership of the handle,
// the two ways of opening and the loops of positional reads and writes; the
// back ends open, close, and move one piece at a time.
#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/crt_outcome.h"
#include "platform/file_io_testing.h"
#include "platform/file_services.h"

namespace vantry::platform {

namespace {
std::atomic<int> gFlushFailures{0};
std::atomic<int> gFlushFailureError{kCrtNoError};
}  // namespace

void FailFlushesForTesting(int crtError, int count) {
    gFlushFailureError.store(crtError);
    gFlushFailures.store(count);
}

namespace {
std::atomic<bool> gFlushesHeld{false};
std::mutex gHeldLock;
std::condition_variable gHeldChanged;
int gHeldFlushes = 0;  // guarded by gHeldLock

void WaitWhileFlushesHeld() {
    if (!gFlushesHeld.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> hold(gHeldLock);
    ++gHeldFlushes;
    gHeldChanged.notify_all();
    gHeldChanged.wait(hold, [] { return !gFlushesHeld.load(); });
    --gHeldFlushes;
}
}  // namespace

void HoldFlushesForTesting(bool held) {
    {
        std::lock_guard<std::mutex> hold(gHeldLock);
        gFlushesHeld.store(held);
    }
    gHeldChanged.notify_all();
}

bool WaitForHeldFlushesForTesting(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(gHeldLock);
    return gHeldChanged.wait_for(hold, timeout, [count] { return gHeldFlushes >= count; });
}

// Leaves LastCrtError alone: a file going out of scope must not hide why
// the operation before it failed.
OpenedFile::~OpenedFile() {
    if (handle_ != kInvalid) CloseHandleOf(handle_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : handle_(other.handle_),
      writable_(other.writable_),
      openedAt_(std::move(other.openedAt_)),
      openedDevice_(other.openedDevice_),
      openedInode_(other.openedInode_) {
    other.handle_ = kInvalid;
    other.writable_ = false;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != kInvalid) CloseHandleOf(handle_);
        handle_ = other.handle_;
        writable_ = other.writable_;
        openedAt_ = std::move(other.openedAt_);
        openedDevice_ = other.openedDevice_;
        openedInode_ = other.openedInode_;
        other.handle_ = kInvalid;
        other.writable_ = false;
    }
    return *this;
}

bool OpenedFile::OpenForReading(const ItemRef& item) { return OpenAt(item, false, FileCreation::kOpenExisting); }

bool OpenedFile::OpenForWriting(const ItemRef& item, FileCreation creation) { return OpenAt(item, true, creation); }

bool OpenedFile::OpenAt(const ItemRef& item, bool writable, FileCreation creation) {
    if (!Open(item, writable, creation)) return false;
    openedAt_ = item.WindowsPath();
    return true;
}

bool OpenedFile::ReadAt(uint64_t offset, void* buffer, size_t count, size_t* got) {
    *got = 0;
    if (!Valid()) return Fail(kCrtBadDescriptor);
    auto* bytes = static_cast<char*>(buffer);
    while (*got < count) {
        const uint64_t position = offset + *got;
        // No byte is at or past the largest size, and the system refuses a
        // read whose end would pass it (EINVAL): that is the end of any file.
        if (offset >= kLargestOffset || position >= kLargestOffset) break;
        const size_t piece = size_t(std::min<uint64_t>({count - *got, kLargestTransfer, kLargestOffset - position}));
        const int64_t n = ReadSome(position, bytes + *got, piece);
        if (n < 0) return false;
        if (n == 0) break;  // end of file
        *got += size_t(n);
    }
    return Succeed();
}

bool OpenedFile::WriteAt(uint64_t offset, const void* data, size_t count, size_t* written) {
    *written = 0;
    if (!Valid() || !writable_) return Fail(kCrtBadDescriptor);
    if (offset > kLargestOffset || count > kLargestOffset - offset) return Fail(kCrtFileTooBig);
    const auto* bytes = static_cast<const char*>(data);
    while (*written < count) {
        const int64_t n = WriteSome(offset + *written, bytes + *written, std::min(count - *written, kLargestTransfer));
        if (n < 0) return false;
        if (n == 0) return Fail(kCrtNoSpace);  // no progress: nothing more will go in
        *written += size_t(n);
    }
    return Succeed();
}

bool OpenedFile::Flush() {
    if (!Valid()) return Fail(kCrtBadDescriptor);
    if (writable_) WaitWhileFlushesHeld();
    if (writable_ && gFlushFailures.load(std::memory_order_relaxed) > 0 && gFlushFailures.fetch_sub(1) > 0)
        return Fail(gFlushFailureError.load());
    return FlushToStorage();
}

bool OpenedFile::StartWriteBack() {
    if (!Valid()) return Fail(kCrtBadDescriptor);
    if (!writable_) return Succeed();
    // A test's failing flushes fail this part of the flushing as well.
    if (gFlushFailures.load(std::memory_order_relaxed) > 0 && gFlushFailures.fetch_sub(1) > 0)
        return Fail(gFlushFailureError.load());
    return StartWriteBackToStorage();
}

}  // namespace vantry::platform
