// The open-stream table: the files that READ and unstable WRITE keep open
// between calls, keyed by file id, so that a run of reads or writes of one
// file costs one open. A write stream is opened for writing and serves the
// reads of its file too; a read stream is opened for reading only and gives
// way to a write stream when its file is written. Every write goes to the
// file at once (a positional write, nothing buffered in user space), so
// READ and the attributes see it; only the forcing to stable storage waits
// for COMMIT. A write stream is always forced before it is closed, so
// nothing a client wrote is lost when the table closes it on its own: when
// it is full (the least recently used stream of the same kind goes; reads
// never push a writer out), when a stream has been idle for a while (a
// sweeper thread), and when the table is destroyed. A stream is used only
// while its file id's name still leads to the file it holds; one whose file
// was removed or replaced by another program is closed instead.
//
// A failed flush of a write stream means unstable data may be lost: the
// write verifier changes, so a client resends what it has not seen committed
// under the new one, and when the flush had no caller to tell (a stream the
// table closed on its own or before a name change), the next WRITE or
// COMMIT of that file answers its error.
//
// Lock: the table has a mutex of its own that guards the streams and every
// operation on them; its sweeper thread takes only that mutex. Callers may
// hold other locks (the dispatch lock today) but the table never takes one,
// so it is always the innermost lock of a call and stays safe when calls
// run in parallel under finer locks.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/file_io.h"
#include "platform/threads.h"

namespace vantry::nfs {

constexpr size_t kWriteVerifierBytes = 8;

struct OpenStreamLimits {
    size_t writers = 64;                           // open write streams at most
    size_t readers = 16;                           // open read streams at most
    std::chrono::milliseconds idle{3000};          // a stream untouched this long is closed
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
    // closed, or the file itself when it has none (everything the table ever
    // wrote is in it then). kCrtNoError or the run-time error, also that of
    // a failed flush no one was told of yet. *verifier as for Write, read
    // after the forcing.
    int Commit(uint32_t id, const platform::ItemRef& item, WriteVerifier* verifier);
    // Forces and closes the stream of `id`, if there is one.
    void Close(uint32_t id);
    // Forces and closes every stream whose id `chosen` picks (called with
    // the table's lock held; it must take no lock of its own).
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
        uint32_t id = 0;
        platform::OpenedFile file;
        Clock::time_point lastUse;
    };

    // Each runs with lock_ held.
    int WriteLocked(uint32_t id, const platform::ItemRef& item, uint64_t offset, const uint8_t* data, size_t count,
                    bool stable);
    int ForceFor(uint32_t id, const platform::ItemRef& item);
    // The index of id's stream, or streams_.size() when none is open.
    size_t IndexOf(uint32_t id) const;
    // id's stream when it still holds the file item names; a stream of
    // another file is closed.
    Stream* FindFor(uint32_t id, const platform::ItemRef& item);
    int OpenStream(uint32_t id, const platform::ItemRef& item, bool writable, Stream** stream);
    // `told`: the caller answers the failure to the client; otherwise it is
    // kept for the file's next WRITE or COMMIT.
    int ForceAndClose(size_t index, bool told = false);
    // A flush of a write stream failed: a new verifier, and the error kept
    // unless it was told.
    void FlushFailed(uint32_t id, int error, bool told);
    // The kept error of id, taken out; kCrtNoError when there is none.
    int TakeFailure(uint32_t id);
    void DrawVerifier();
    void CloseIdle(Clock::time_point now);
    void StartSweeper();
    void Sweep();

    OpenStreamLimits limits_;
    WriteVerifier verifier_{};
    struct KeptFailure {
        uint32_t id = 0;
        int error = 0;
    };
    std::vector<KeptFailure> failures_;  // oldest first
    mutable platform::Mutex lock_;
    std::condition_variable_any wake_;
    std::vector<Stream> streams_;
    bool stopping_ = false;
    bool sweeping_ = false;  // the sweeper is in its loop
    platform::Thread sweeper_;
};

}  // namespace vantry::nfs
