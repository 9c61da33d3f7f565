// The open-stream table: the files that READ and unstable WRITE keep open
// between calls, keyed by file id, so that a run of reads or writes of one
// file costs one open. A write stream is opened for writing and serves the
// reads of its file too; a read stream is opened for reading only and gives
// way to a write stream when its file is written. Every write goes to the
// file at once (a positional write, nothing buffered in user space), so
// READ and the attributes see it; only the forcing to stable storage waits
// for COMMIT, whose wait is shortened by starting the system's write-back of
// a stream after every few MiB of unstable writes (without waiting for it:
// the client's next writes and the disk's work overlap, instead of the disk
// starting only at COMMIT). A write stream is always forced before it is closed, so
// nothing a client wrote is lost when the table closes it on its own: when
// it is full (the least recently used stream of the same kind goes; reads
// never push a writer out), when a stream has been idle for a while (a
// sweeper thread), and when the table is destroyed. A stream is used only
// while its file id's name still leads to the file it holds; one whose file
// was removed or replaced by another program is closed instead.
//
// CREATE hands the file it opened to the table as the new file's write
// stream. Should the file then be made read-only (by CREATE's own mode or
// by the SETATTR that follows an exclusive create), that stream is held for
// its creator: it keeps taking the creator's writes and size changes, as a
// descriptor opened before a chmod does on POSIX, outlives COMMIT and lives
// longer idle (the client's write-back may come many seconds after its
// writes). Once it is closed the read-only attribute protects the file as it
// does any other: a new stream cannot be opened for writing.
//
// A failed flush of a write stream (or a failed start of its write-back)
// means unstable data may be lost: the
// write verifier changes, so a client resends what it has not seen committed
// under the new one, and when the flush had no caller to tell (a stream the
// table closed on its own or before a name change), the next WRITE or
// COMMIT of that file answers its error.
//
// Locks: calls of many connections use the table at once. The table's own
// lock guards only which streams are open (finding, inserting, evicting),
// the kept failures and the verifier; each stream has a lock of its own for
// its I/O (reads and writes share it, forcing and closing hold it alone), so
// a flush of one file never holds up a READ of another. A stream the table
// lets go is forced and closed after the table's lock is released. Opens of
// one file, and a COMMIT's forcing, run one at a time under an opening lock
// (shared by ids in 256 stripes): Windows opens a writer denying writes to
// others, so no second open of a file may meet it. Order: an opening lock,
// a stream's lock, then the table's; never the other way. The table takes
// no other lock, and its sweeper thread only the last two. Every flush and
// close of a write stream inside a call is a DiskWait (disk_waits.h): the
// call gate lets other calls past a waiting Unshare meanwhile.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/file_io.h"
#include "platform/threads.h"

namespace vantry::nfs {

constexpr size_t kWriteVerifierBytes = 8;

struct OpenStreamLimits {
    size_t writers = 64;                           // open write streams at most
    size_t readers = 16;                           // open read streams at most
    std::chrono::milliseconds idle{3000};          // a stream untouched this long is closed
    // The same for a stream held for the creator of a file made read-only:
    // longer than the kernel clients' write-back delay (30 s on Linux).
    std::chrono::milliseconds creatorIdle{120000};
    // Unstable bytes written through a stream between two starts of its
    // write-back (0: never started before COMMIT).
    uint64_t writeBackEvery = uint64_t(4) << 20;
};

class OpenStreams {
public:
    explicit OpenStreams(OpenStreamLimits limits = {});
    // Stops the sweeper; every stream still open is forced and closed.
    ~OpenStreams();
    OpenStreams(const OpenStreams&) = delete;
    OpenStreams& operator=(const OpenStreams&) = delete;

    // The writeverf3 of WRITE and COMMIT: random, drawn when the table is
    // made, so a client sees a new value after the library was loaded again
    // and knows that unstable data it did not commit may be lost; drawn
    // again after every failed flush of a write stream.
    // Write and Commit hand out the one their call was made under.
    using WriteVerifier = std::array<uint8_t, kWriteVerifierBytes>;

    // Writes all `count` bytes at `offset` of the file with id `id`: through
    // its open stream, opened on `item` first when there is none. With
    // `stable` the file is forced to stable storage before this returns (a
    // file without a stream is opened for this write only). kCrtNoError or
    // the run-time error of the failure; the error of a failed flush that no
    // one was told of yet comes first, and then nothing is written.
    // *verifier is the verifier this write was made under.
    int Write(uint32_t id, const platform::ItemRef& item, uint64_t offset, const uint8_t* data, size_t count,
              bool stable, WriteVerifier* verifier);
    // Reads up to `count` bytes at `offset` and the file's size after it,
    // through the file's stream, opened for reading first when there is
    // none. kCrtNoError or the run-time error.
    int Read(uint32_t id, const platform::ItemRef& item, uint64_t offset, uint8_t* buffer, size_t count,
             size_t* got, uint64_t* size);
    // Forces the file to stable storage: its write stream, which is then
    // closed (one held for its creator stays open), or the file itself when it has none (everything the table ever
    // wrote is in it then). kCrtNoError or the run-time error, also that of
    // a failed flush no one was told of yet. *verifier as for Write, read
    // after the forcing.
    int Commit(uint32_t id, const platform::ItemRef& item, WriteVerifier* verifier);
    // Keeps `created`, the file CREATE just made and opened for writing, as
    // the write stream of `id`.
    void KeepCreated(uint32_t id, platform::OpenedFile created);
    // The file of `id` is being made read-only: its stream, when it is still
    // the one CREATE kept, is held for the creator from now on.
    void HoldForCreator(uint32_t id);
    // Changes the size of the file of `id` through the stream held for its
    // creator, when there is one and `item` still names its file: true, and
    // *error the run-time error or kCrtNoError. False: no such stream.
    bool ResizeHeld(uint32_t id, const platform::ItemRef& item, uint64_t size, int* error);
    // Forces and closes the stream of `id`, if there is one.
    void Close(uint32_t id);
    // Forces and closes every stream whose id `chosen` picks (called with no
    // lock of the table's held, so it may take locks of its own).
    void CloseWhere(const std::function<bool(uint32_t id)>& chosen);
    // Forces and closes every stream.
    void CloseAll();

    size_t OpenCount() const;

    // Failed flushes kept for the next WRITE or COMMIT of their files, at
    // most; beyond it the oldest is forgotten (the changed verifier still
    // makes its client resend).
    static constexpr size_t kKeptFailures = 256;

private:
    using Clock = std::chrono::steady_clock;
    struct Stream {
        Stream(uint32_t id, platform::OpenedFile opened, bool created)
            : id(id), writable(opened.Writable()), created(created), file(std::move(opened)) {}
        const uint32_t id;
        const bool writable;
        const bool created;  // the file CREATE opened
        bool held = false;   // guarded by the table's lock_: held for the creator (see above)
        // Something was written through it: only then has closing it data to force.
        std::atomic<bool> written{false};
        // Shared by reads and writes (positional, so they do not meet),
        // held alone to force and close.
        platform::FairSharedMutex lock;
        platform::OpenedFile file;  // guarded by lock
        bool closed = false;        // guarded by lock: forced and closed, no longer used
        // Unstable bytes written through it, counted by writes that share
        // the lock, to start its write-back every limits_.writeBackEvery.
        std::atomic<uint64_t> unstableBytes{0};
        Clock::time_point lastUse;  // guarded by the table's lock_
    };
    using StreamPtr = std::shared_ptr<Stream>;
    using Streams = std::vector<StreamPtr>;

    // id's stream, marked used, when it still holds the file item names; a
    // stream of another file is closed. Idle streams are closed on the way.
    StreamPtr FindFor(uint32_t id, const platform::ItemRef& item);
    // Puts an opened file into the table as id's stream, unless a stream
    // that serves as well (a writer, or a reader for a reader) came in
    // meanwhile: then that one is given and `opened` is closed. A read
    // stream of id gives way to a writer; past its kind's bound the stream
    // of that kind used longest ago goes.
    // A created file always takes the place of a stream of id (of a file
    // that went before it under the same id).
    StreamPtr Insert(uint32_t id, platform::OpenedFile opened, bool created = false);
    // How long `stream` may stay untouched (lock_ held).
    std::chrono::milliseconds IdleLimitOf(const Stream& stream) const;
    // Takes `stream` out of the table when it is there still, and closes it.
    void Drop(const StreamPtr& stream);
    // Closes id's streams that the table let go and that are not closed yet
    // (or waits for the call closing them).
    void FinishClosing(uint32_t id);
    // Opens of one file, and its forcing, run one at a time (files share the
    // locks by id; held with no other of the table's locks).
    platform::Mutex& OpeningLockOf(uint32_t id) { return opening_[id % kOpeningLocks]; }
    // Takes out of the table the streams `chosen` picks, and those of lost
    // streams still being closed that it picks; each runs with lock_ held.
    Streams TakeOutLocked(const std::function<bool(const Stream&)>& chosen);
    void TakeIdleLocked(Clock::time_point now, Streams* out);
    // Forces and closes streams taken out of the table (lock_ not held).
    void ForceAndClose(const Streams& streams, bool told = false);
    // Forces and closes one stream once (its lock held alone); `told`: the
    // caller answers the failure to the client; otherwise it is kept for
    // the file's next WRITE or COMMIT.
    int ForceAndCloseHeld(Stream& stream, bool told);
    int ForceFor(uint32_t id, const platform::ItemRef& item);
    // Counts `written` unstable bytes of a stream whose lock is held shared,
    // and starts its write-back when they cross a multiple of writeBackEvery.
    // kCrtNoError or the error of a failed start, which counts as a failed
    // flush (data written since the last one may be lost).
    int StartWriteBackEvery(Stream& stream, size_t written);
    // A flush of a write stream failed: a new verifier, and the error kept
    // unless it was told (lock_ held).
    void FlushFailedLocked(uint32_t id, int error, bool told);
    // The kept error of id, taken out; kCrtNoError when there is none.
    int TakeFailure(uint32_t id);
    WriteVerifier CurrentVerifier() const;
    void DrawVerifier();
    void StartSweeper();
    void Sweep();

    static constexpr size_t kOpeningLocks = 256;
    std::array<platform::Mutex, kOpeningLocks> opening_;
    OpenStreamLimits limits_;
    WriteVerifier verifier_{};
    struct KeptFailure {
        uint32_t id = 0;
        int error = 0;
    };
    mutable platform::Mutex lock_;
    std::vector<KeptFailure> failures_;  // oldest first
    std::condition_variable_any wake_;
    Streams streams_;  // open and in use
    // Taken out of the table and not yet closed: a COMMIT or a close of
    // their file waits for them (closes them itself when first).
    Streams closing_;
    bool stopping_ = false;
    bool sweeping_ = false;  // the sweeper is in its loop
    platform::Thread sweeper_;
};

}  // namespace vantry::nfs
