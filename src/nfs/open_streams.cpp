#include "nfs/open_streams.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "nfs/disk_waits.h"
#include "platform/random.h"

namespace vantry::nfs {

namespace {

int Failure() {
    const int error = platform::LastCrtError();
    return error == platform::kCrtNoError ? platform::kCrtIo : error;
}

int WriteAll(platform::OpenedFile& file, uint64_t offset, const uint8_t* data, size_t count, bool stable) {
    size_t written = 0;
    if (!file.WriteAt(offset, data, count, &written)) return Failure();
    if (!stable) return platform::kCrtNoError;
    const DiskWait flushing;
    return file.Flush() ? platform::kCrtNoError : Failure();
}

int ReadWithSize(platform::OpenedFile& file, uint64_t offset, uint8_t* buffer, size_t count, size_t* got,
                 uint64_t* size) {
    if (!file.ReadAt(offset, buffer, count, got) || !file.GetSize(size)) return Failure();
    return platform::kCrtNoError;
}

// Forces a file that has no stream. A file that cannot be opened for writing
// (read-only) is forced through a reading open, which the system allows.
int ForceFile(const platform::ItemRef& item) {
    platform::OpenedFile file;
    if (!file.OpenForWriting(item, platform::FileCreation::kOpenExisting)) {
        if (platform::LastCrtError() != platform::kCrtAccessDenied) return Failure();
        if (!file.OpenForReading(item)) return Failure();
    }
    const DiskWait flushing;
    if (!file.Flush()) return Failure();
    return file.Close() ? platform::kCrtNoError : Failure();
}

}  // namespace

OpenStreams::OpenStreams(OpenStreamLimits limits) : limits_(limits) {
    limits_.writers = std::max<size_t>(limits_.writers, 1);
    limits_.readers = std::max<size_t>(limits_.readers, 1);
    DrawVerifier();
}

void OpenStreams::DrawVerifier() {
    const WriteVerifier old = verifier_;
    do {
        if (!platform::FillRandom(verifier_.data(), verifier_.size())) {
            // Still different per load, which is all a client needs of it.
            std::random_device source;
            for (uint8_t& byte : verifier_) byte = static_cast<uint8_t>(source());
        }
    } while (verifier_ == old);  // a new one must differ from the one before
}


OpenStreams::~OpenStreams() {
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.Joinable()) sweeper_.Join();
    CloseAll();
}

OpenStreams::WriteVerifier OpenStreams::CurrentVerifier() const {
    std::lock_guard<platform::Mutex> hold(lock_);
    return verifier_;
}

int OpenStreams::Write(uint32_t id, const platform::ItemRef& item, uint64_t offset, const uint8_t* data,
                        size_t count, bool stable, WriteVerifier* verifier) {
    // The verifier is read after the data went in, with the stream still
    // held: a flush that could lose this write comes later and changes it,
    // so the client sees the change at COMMIT and sends the write again.
    auto answer = [this, verifier](int result) {
        *verifier = CurrentVerifier();
        return result;
    };
    for (;;) {
        StreamPtr stream = FindFor(id, item);
        if (const int failed = TakeFailure(id); failed != platform::kCrtNoError) return answer(failed);
        const bool writer = stream != nullptr && stream->writable;
        if (!writer) {
            // Opens of the file one at a time, none while a stream let go
            // still holds it: Windows shares no writing with a writer.
            const std::lock_guard<platform::Mutex> opening(OpeningLockOf(id));
            FinishClosing(id);
            stream = FindFor(id, item);  // another call may have opened one meanwhile
            if (stream == nullptr || !stream->writable) {
                if (stable) {
                    // A stable write of a file without a write stream leaves nothing new open.
                    platform::OpenedFile file;
                    if (!file.OpenForWriting(item, platform::FileCreation::kOpenExisting)) return answer(Failure());
                    const int result = WriteAll(file, offset, data, count, true);
                    if (result != platform::kCrtNoError) return answer(result);
                    return answer(file.Close() ? platform::kCrtNoError : Failure());
                }
                if (stream != nullptr) Drop(stream);  // the read stream gives way
                platform::OpenedFile file;
                if (!file.OpenForWriting(item, platform::FileCreation::kOpenExisting)) return answer(Failure());
                stream = Insert(id, std::move(file));
            }
        }
        std::shared_lock<platform::FairSharedMutex> use(stream->lock);
        if (stream->closed) continue;  // let go meanwhile: find or open it again
        stream->written.store(true, std::memory_order_relaxed);
        int result = WriteAll(stream->file, offset, data, count, stable);
        // A stable write that failed may have failed in its flush, which
        // forced the unstable data before it too; a failed start of the
        // write-back may have lost what it was writing. Either is told now.
        bool flushFailed = stable && result != platform::kCrtNoError;
        if (!stable && result == platform::kCrtNoError) {
            result = StartWriteBackEvery(*stream, count);
            flushFailed = result != platform::kCrtNoError;
        }
        if (flushFailed) {
            std::lock_guard<platform::Mutex> hold(lock_);
            FlushFailedLocked(id, result, true);
        }
        return answer(result);
    }
}

int OpenStreams::StartWriteBackEvery(Stream& stream, size_t written) {
    const uint64_t every = limits_.writeBackEvery;
    if (every == 0) return platform::kCrtNoError;
    // One write of those that cross a multiple starts it (writes of one
    // stream may run at once).
    const uint64_t before = stream.unstableBytes.fetch_add(written, std::memory_order_relaxed);
    if (before / every == (before + written) / every || stream.file.StartWriteBack()) return platform::kCrtNoError;
    return Failure();
}

int OpenStreams::Read(uint32_t id, const platform::ItemRef& item, uint64_t offset, uint8_t* buffer, size_t count,
                       size_t* got, uint64_t* size) {
    for (;;) {
        StreamPtr stream = FindFor(id, item);
        if (stream == nullptr) {
            const std::lock_guard<platform::Mutex> opening(OpeningLockOf(id));
            stream = FindFor(id, item);  // another call may have opened one meanwhile
            if (stream == nullptr) {
                platform::OpenedFile file;
                if (!file.OpenForReading(item)) return Failure();
                stream = Insert(id, std::move(file));
            }
        }
        std::shared_lock<platform::FairSharedMutex> use(stream->lock);
        if (stream->closed) continue;
        return ReadWithSize(stream->file, offset, buffer, count, got, size);
    }
}

int OpenStreams::Commit(uint32_t id, const platform::ItemRef& item, WriteVerifier* verifier) {
    const int result = ForceFor(id, item);
    *verifier = CurrentVerifier();  // after the forcing: a failure in it has changed it
    return result;
}

int OpenStreams::ForceFor(uint32_t id, const platform::ItemRef& item) {
    // No stream of the file is opened meanwhile: the file forced at the end
    // is opened for writing, which Windows refuses beside a writer.
    const std::lock_guard<platform::Mutex> opening(OpeningLockOf(id));
    Streams taken;
    StreamPtr kept;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        TakeIdleLocked(Clock::now(), &taken);
        // The write stream goes, and every stream of the file still being
        // closed is waited for: what a write put in it is forced before this
        // returns. One held for its creator is forced and stays.
        for (const StreamPtr& open : streams_)
            if (open->id == id && open->held) kept = open;
        const Streams mine =
            TakeOutLocked([id](const Stream& s) { return s.id == id && s.writable && !s.held; });
        taken.insert(taken.end(), mine.begin(), mine.end());
    }
    int result = platform::kCrtNoError;
    bool forcedNamed = false;
    if (kept != nullptr) {
        std::unique_lock<platform::FairSharedMutex> alone(kept->lock);
        if (!kept->closed && kept->file.IsAt(item)) {
            forcedNamed = true;
            bool flushed = false;
            {
                const DiskWait flushing;
                flushed = kept->file.Flush();
            }
            if (!flushed) {
                result = Failure();
                std::lock_guard<platform::Mutex> hold(lock_);
                FlushFailedLocked(id, result, true);
            }
        }
    }
    for (const StreamPtr& stream : taken) {
        std::unique_lock<platform::FairSharedMutex> alone(stream->lock);
        if (stream->id != id || !stream->writable) {
            // Idle, or a read stream of the file: closed, nothing told.
            (void)ForceAndCloseHeld(*stream, false);
            continue;
        }
        if (stream->closed) continue;
        const bool named = stream->file.IsAt(item);
        const int forced = ForceAndCloseHeld(*stream, true);
        if (result == platform::kCrtNoError) result = forced;
        forcedNamed = forcedNamed || named;
    }
    // Taken after the closing, so the failure of a flush that another call
    // made of this file's stream meanwhile is answered here.
    if (const int failed = TakeFailure(id); failed != platform::kCrtNoError && result == platform::kCrtNoError)
        result = failed;
    if (forcedNamed || result != platform::kCrtNoError) return result;
    // No write stream held the file the name leads to (none, or one of a
    // file another program has replaced since): the file itself is forced.
    return ForceFile(item);
}

void OpenStreams::KeepCreated(uint32_t id, platform::OpenedFile created) {
    const std::lock_guard<platform::Mutex> opening(OpeningLockOf(id));
    FinishClosing(id);  // a stream of the file that had this id before
    (void)Insert(id, std::move(created), true);
}

void OpenStreams::HoldForCreator(uint32_t id) {
    std::lock_guard<platform::Mutex> hold(lock_);
    for (const StreamPtr& open : streams_)
        if (open->id == id && open->created) open->held = true;
}

bool OpenStreams::ResizeHeld(uint32_t id, const platform::ItemRef& item, uint64_t size, int* error) {
    StreamPtr stream;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        for (const StreamPtr& open : streams_)
            if (open->id == id && open->held) stream = open;
        if (stream != nullptr) stream->lastUse = Clock::now();
    }
    if (stream == nullptr) return false;
    // Alone: no write of the stream may run across the size change.
    std::unique_lock<platform::FairSharedMutex> alone(stream->lock);
    if (stream->closed || !stream->file.IsAt(item)) return false;
    stream->written.store(true, std::memory_order_relaxed);
    *error = stream->file.SetSize(size) ? platform::kCrtNoError : Failure();
    return true;
}

void OpenStreams::Close(uint32_t id) {
    Streams taken;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        taken = TakeOutLocked([id](const Stream& s) { return s.id == id; });
    }
    ForceAndClose(taken);
}

void OpenStreams::CloseWhere(const std::function<bool(uint32_t id)>& chosen) {
    std::vector<uint32_t> ids;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        for (const StreamPtr& stream : streams_) ids.push_back(stream->id);
        for (const StreamPtr& stream : closing_) ids.push_back(stream->id);
    }
    std::vector<uint32_t> picked;
    for (const uint32_t id : ids)
        if (chosen(id)) picked.push_back(id);
    if (picked.empty()) return;
    Streams taken;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        taken = TakeOutLocked([&picked](const Stream& s) {
            return std::find(picked.begin(), picked.end(), s.id) != picked.end();
        });
    }
    ForceAndClose(taken);
}

void OpenStreams::CloseAll() {
    Streams taken;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        taken = TakeOutLocked([](const Stream&) { return true; });
    }
    ForceAndClose(taken);
}

size_t OpenStreams::OpenCount() const {
    std::lock_guard<platform::Mutex> hold(lock_);
    return streams_.size();
}

OpenStreams::StreamPtr OpenStreams::FindFor(uint32_t id, const platform::ItemRef& item) {
    Streams idle;
    StreamPtr stream;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        const Clock::time_point now = Clock::now();
        TakeIdleLocked(now, &idle);
        for (const StreamPtr& open : streams_)
            if (open->id == id) stream = open;
        if (stream != nullptr) stream->lastUse = now;
    }
    ForceAndClose(idle);
    if (stream == nullptr) return nullptr;
    bool holdsItem = false;
    {
        std::shared_lock<platform::FairSharedMutex> use(stream->lock);
        holdsItem = !stream->closed && stream->file.IsAt(item);
    }
    if (holdsItem) return stream;
    Drop(stream);
    return nullptr;
}

void OpenStreams::FinishClosing(uint32_t id) {
    Streams closing;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        for (const StreamPtr& stream : closing_)
            if (stream->id == id) closing.push_back(stream);
    }
    ForceAndClose(closing);
}

OpenStreams::StreamPtr OpenStreams::Insert(uint32_t id, platform::OpenedFile opened, bool created) {
    const bool writable = opened.Writable();
    Streams gone;
    StreamPtr stream;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        const Clock::time_point now = Clock::now();
        for (const StreamPtr& open : streams_)
            if (open->id == id) stream = open;
        if (stream != nullptr && !created && (stream->writable || !writable)) {
            stream->lastUse = now;  // another call opened one first; it serves this one too
        } else {
            if (stream != nullptr) gone = TakeOutLocked([&stream](const Stream& s) { return &s == stream.get(); });
            // Each kind has its own bound, so that reading many files never
            // forces and closes the streams of files being written.
            auto sameKind = [writable](const StreamPtr& other) { return other->writable == writable; };
            const size_t bound = writable ? limits_.writers : limits_.readers;
            if (size_t(std::count_if(streams_.begin(), streams_.end(), sameKind)) >= bound) {
                const Stream* oldest = nullptr;
                for (const StreamPtr& open : streams_)
                    if (sameKind(open) && (oldest == nullptr || open->lastUse < oldest->lastUse)) oldest = open.get();
                const Streams evicted = TakeOutLocked([oldest](const Stream& s) { return &s == oldest; });
                gone.insert(gone.end(), evicted.begin(), evicted.end());
            }
            stream = std::make_shared<Stream>(id, std::move(opened), created);
            stream->lastUse = now;
            streams_.push_back(stream);
            StartSweeper();
        }
    }
    ForceAndClose(gone);
    // An unused file of ours (nothing was written through it) is simply closed.
    if (opened.Valid()) (void)opened.Close();
    return stream;
}

void OpenStreams::Drop(const StreamPtr& stream) {
    Streams taken;
    {
        std::lock_guard<platform::Mutex> hold(lock_);
        taken = TakeOutLocked([&stream](const Stream& s) { return &s == stream.get(); });
    }
    ForceAndClose(taken);
}

OpenStreams::Streams OpenStreams::TakeOutLocked(const std::function<bool(const Stream&)>& chosen) {
    Streams taken;
    for (size_t i = streams_.size(); i-- > 0;) {
        if (!chosen(*streams_[i])) continue;
        taken.push_back(streams_[i]);
        closing_.push_back(streams_[i]);
        streams_.erase(streams_.begin() + std::ptrdiff_t(i));
    }
    for (const StreamPtr& stream : closing_)
        if (chosen(*stream) && std::find(taken.begin(), taken.end(), stream) == taken.end()) taken.push_back(stream);
    return taken;
}

void OpenStreams::TakeIdleLocked(Clock::time_point now, Streams* out) {
    const Streams idle = TakeOutLocked([this, now](const Stream& s) {
        // A stream still being closed by another call counts as taken already.
        return std::find_if(closing_.begin(), closing_.end(), [&s](const StreamPtr& c) { return c.get() == &s; }) ==
                   closing_.end() &&
               now - s.lastUse >= IdleLimitOf(s);
    });
    out->insert(out->end(), idle.begin(), idle.end());
}

std::chrono::milliseconds OpenStreams::IdleLimitOf(const Stream& stream) const {
    return stream.held ? std::max(limits_.creatorIdle, limits_.idle) : limits_.idle;
}

void OpenStreams::ForceAndClose(const Streams& streams, bool told) {
    for (const StreamPtr& stream : streams) {
        std::unique_lock<platform::FairSharedMutex> alone(stream->lock);
        (void)ForceAndCloseHeld(*stream, told);
    }
}

int OpenStreams::ForceAndCloseHeld(Stream& stream, bool told) {
    if (stream.closed) return platform::kCrtNoError;  // another call closed it first
    int result = platform::kCrtNoError;
    {
        const DiskWait flushing;
        // A read stream has nothing of its own to force, nor has a write
        // stream nothing was written through (a created file no one wrote
        // to) unless its caller asked for the forcing.
        const bool force = stream.writable && (told || stream.written.load(std::memory_order_relaxed));
        result = !force || stream.file.Flush() ? platform::kCrtNoError : Failure();
        if (!stream.file.Close() && result == platform::kCrtNoError) result = Failure();
    }
    stream.closed = true;
    std::lock_guard<platform::Mutex> hold(lock_);
    if (stream.writable && result != platform::kCrtNoError) FlushFailedLocked(stream.id, result, told);
    closing_.erase(std::remove_if(closing_.begin(), closing_.end(),
                                  [&stream](const StreamPtr& c) { return c.get() == &stream; }),
                   closing_.end());
    return result;
}

void OpenStreams::FlushFailedLocked(uint32_t id, int error, bool told) {
    DrawVerifier();
    if (told) return;
    auto same = [id](const KeptFailure& kept) { return kept.id == id; };
    failures_.erase(std::remove_if(failures_.begin(), failures_.end(), same), failures_.end());
    if (failures_.size() >= kKeptFailures) failures_.erase(failures_.begin());
    failures_.push_back(KeptFailure{id, error});
}

int OpenStreams::TakeFailure(uint32_t id) {
    std::lock_guard<platform::Mutex> hold(lock_);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->id != id) continue;
        const int error = it->error;
        failures_.erase(it);
        return error;
    }
    return platform::kCrtNoError;
}

// The sweeper runs only while streams are open, so an idle server (and an
// unload without open streams) has no thread of the table's.
void OpenStreams::StartSweeper() {
    if (sweeping_) return;
    if (sweeper_.Joinable()) sweeper_.Join();  // the last one has left its loop, without the lock
    // Without the thread, idle streams still close on the next call.
    sweeping_ = sweeper_.Start([this] { Sweep(); });
}

void OpenStreams::Sweep() {
    std::unique_lock<platform::Mutex> hold(lock_);
    while (!stopping_ && !streams_.empty()) {
        Clock::time_point first = streams_.front()->lastUse + IdleLimitOf(*streams_.front());
        for (const StreamPtr& stream : streams_) first = std::min(first, stream->lastUse + IdleLimitOf(*stream));
        wake_.wait_until(hold, first);
        if (stopping_) break;
        Streams idle;
        TakeIdleLocked(Clock::now(), &idle);
        if (idle.empty()) continue;
        hold.unlock();  // the streams are forced with only their own locks held
        ForceAndClose(idle);
        hold.lock();
    }
    sweeping_ = false;
}

}  // namespace vantry::nfs
