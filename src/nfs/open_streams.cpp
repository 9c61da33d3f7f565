#include "nfs/open_streams.h"

#include <algorithm>
#include <mutex>
#include <random>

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
    if (stable && !file.Flush()) return Failure();
    return platform::kCrtNoError;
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

int OpenStreams::Write(uint32_t id, const platform::ItemRef& item, uint64_t offset, const uint8_t* data,
                        size_t count, bool stable, WriteVerifier* verifier) {
    std::lock_guard<platform::Mutex> hold(lock_);
    const int result = WriteLocked(id, item, offset, data, count, stable);
    *verifier = verifier_;
    return result;
}

int OpenStreams::WriteLocked(uint32_t id, const platform::ItemRef& item, uint64_t offset, const uint8_t* data,
                             size_t count, bool stable) {
    const Clock::time_point now = Clock::now();
    CloseIdle(now);
    Stream* stream = FindFor(id, item);
    if (const int failed = TakeFailure(id); failed != platform::kCrtNoError) return failed;
    const bool writer = stream != nullptr && stream->file.Writable();
    if (!writer && stable) {
        // A stable write of a file without a write stream leaves nothing new open.
        platform::OpenedFile file;
        if (!file.OpenForWriting(item, platform::FileCreation::kOpenExisting)) return Failure();
        const int result = WriteAll(file, offset, data, count, true);
        if (result != platform::kCrtNoError) return result;
        return file.Close() ? platform::kCrtNoError : Failure();
    }
    if (!writer) {
        if (stream != nullptr) (void)ForceAndClose(IndexOf(id));  // the read stream gives way
        const int opened = OpenStream(id, item, true, &stream);
        if (opened != platform::kCrtNoError) return opened;
    }
    stream->lastUse = now;
    const int result = WriteAll(stream->file, offset, data, count, stable);
    // A stable write that failed may have failed in its flush, which forced the unstable data before it too.
    if (stable && result != platform::kCrtNoError) FlushFailed(id, result, true);
    return result;
}

int OpenStreams::Read(uint32_t id, const platform::ItemRef& item, uint64_t offset, uint8_t* buffer, size_t count,
                       size_t* got, uint64_t* size) {
    std::lock_guard<platform::Mutex> hold(lock_);
    const Clock::time_point now = Clock::now();
    CloseIdle(now);
    Stream* stream = FindFor(id, item);
    if (stream == nullptr) {
        const int opened = OpenStream(id, item, false, &stream);
        if (opened != platform::kCrtNoError) return opened;
    }
    stream->lastUse = now;
    return ReadWithSize(stream->file, offset, buffer, count, got, size);
}

int OpenStreams::Commit(uint32_t id, const platform::ItemRef& item, WriteVerifier* verifier) {
    std::lock_guard<platform::Mutex> hold(lock_);
    CloseIdle(Clock::now());
    const int result = ForceFor(id, item);
    *verifier = verifier_;
    return result;
}

int OpenStreams::ForceFor(uint32_t id, const platform::ItemRef& item) {
    if (const int failed = TakeFailure(id); failed != platform::kCrtNoError) return failed;
    const size_t index = IndexOf(id);
    if (index < streams_.size() && streams_[index].file.Writable()) {
        const bool named = streams_[index].file.IsAt(item);
        const int result = ForceAndClose(index, true);
        if (named || result != platform::kCrtNoError) return result;
        // The stream held a file another program has replaced since: the
        // file the name leads to now is forced too.
    }
    return ForceFile(item);
}

void OpenStreams::Close(uint32_t id) {
    std::lock_guard<platform::Mutex> hold(lock_);
    const size_t index = IndexOf(id);
    if (index < streams_.size()) (void)ForceAndClose(index);
}

void OpenStreams::CloseWhere(const std::function<bool(uint32_t id)>& chosen) {
    std::lock_guard<platform::Mutex> hold(lock_);
    for (size_t i = streams_.size(); i-- > 0;)
        if (chosen(streams_[i].id)) (void)ForceAndClose(i);
}

void OpenStreams::CloseAll() {
    std::lock_guard<platform::Mutex> hold(lock_);
    while (!streams_.empty()) (void)ForceAndClose(streams_.size() - 1);
}

size_t OpenStreams::OpenCount() const {
    std::lock_guard<platform::Mutex> hold(lock_);
    return streams_.size();
}

size_t OpenStreams::IndexOf(uint32_t id) const {
    size_t index = 0;
    while (index < streams_.size() && streams_[index].id != id) ++index;
    return index;
}

OpenStreams::Stream* OpenStreams::FindFor(uint32_t id, const platform::ItemRef& item) {
    const size_t index = IndexOf(id);
    if (index == streams_.size()) return nullptr;
    if (streams_[index].file.IsAt(item)) return &streams_[index];
    (void)ForceAndClose(index);
    return nullptr;
}

int OpenStreams::OpenStream(uint32_t id, const platform::ItemRef& item, bool writable, Stream** stream) {
    Stream opened;
    opened.id = id;
    const bool open = writable ? opened.file.OpenForWriting(item, platform::FileCreation::kOpenExisting)
                               : opened.file.OpenForReading(item);
    if (!open) return Failure();
    // Each kind has its own bound, so that reading many files never forces
    // and closes the streams of files being written.
    auto sameKind = [writable](const Stream& other) { return other.file.Writable() == writable; };
    const size_t bound = writable ? limits_.writers : limits_.readers;
    if (size_t(std::count_if(streams_.begin(), streams_.end(), sameKind)) >= bound) {
        auto oldest = streams_.end();
        for (auto it = streams_.begin(); it != streams_.end(); ++it)
            if (sameKind(*it) && (oldest == streams_.end() || it->lastUse < oldest->lastUse)) oldest = it;
        (void)ForceAndClose(size_t(oldest - streams_.begin()));
    }
    streams_.push_back(std::move(opened));
    *stream = &streams_.back();
    StartSweeper();
    return platform::kCrtNoError;
}

int OpenStreams::ForceAndClose(size_t index, bool told) {
    Stream& stream = streams_[index];
    const bool writable = stream.file.Writable();
    // A read stream has nothing of its own to force.
    int result = !writable || stream.file.Flush() ? platform::kCrtNoError : Failure();
    if (!stream.file.Close() && result == platform::kCrtNoError) result = Failure();
    if (writable && result != platform::kCrtNoError) FlushFailed(stream.id, result, told);
    streams_.erase(streams_.begin() + std::ptrdiff_t(index));
    return result;
}

void OpenStreams::FlushFailed(uint32_t id, int error, bool told) {
    DrawVerifier();
    if (told) return;
    auto same = [id](const KeptFailure& kept) { return kept.id == id; };
    failures_.erase(std::remove_if(failures_.begin(), failures_.end(), same), failures_.end());
    if (failures_.size() >= kKeptFailures) failures_.erase(failures_.begin());
    failures_.push_back(KeptFailure{id, error});
}

int OpenStreams::TakeFailure(uint32_t id) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->id != id) continue;
        const int error = it->error;
        failures_.erase(it);
        return error;
    }
    return platform::kCrtNoError;
}

void OpenStreams::CloseIdle(Clock::time_point now) {
    for (size_t i = streams_.size(); i-- > 0;)
        if (now - streams_[i].lastUse >= limits_.idle) (void)ForceAndClose(i);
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
        Clock::time_point oldest = streams_.front().lastUse;
        for (const Stream& stream : streams_) oldest = std::min(oldest, stream.lastUse);
        wake_.wait_until(hold, oldest + limits_.idle);
        if (!stopping_) CloseIdle(Clock::now());
    }
    sweeping_ = false;
}

}  // namespace vantry::nfs
