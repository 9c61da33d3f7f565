// One libnfs client's random operations on the files of one folder, kept in
// a model in memory: what each file must hold after every operation. The
// load test runs many at once; the random-operation checker runs one and
// compares after every step.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vantry::test {

// The seed of a run: VANTRY_LOAD_SEED when set, else a new one; printed so
// that a failing run can be repeated.
inline uint32_t RunSeed() {
    const char* text = std::getenv("VANTRY_LOAD_SEED");
    // An unset or empty variable gives a random seed. Text that does not start with a number
    // becomes seed 0, as strtoul returns 0 for it.
    uint32_t seed = text != nullptr && *text != 0 ? uint32_t(std::strtoul(text, nullptr, 10)) : std::random_device()();
    std::printf("seed %u (VANTRY_LOAD_SEED=%u repeats this run)\n", seed, seed);
    return seed;
}

// files_ holds the expected content by name and open_ the handles opened so far, so a name in
// open_ is also in files_. The nfs_context is borrowed and must outlive the model, whose
// destructor closes the handles through it.
class ClientModel {
public:
    // kOperationCount must stay last: it bounds the random pick and sizes counts_.
    enum Operation { kCreate, kWrite, kRead, kLookup, kTruncate, kRename, kRemove, kFsync, kOperationCount };

    ClientModel(nfs_context* nfs, std::string folder, uint32_t seed, unsigned names, size_t maxSize)
        : nfs_(nfs), folder_(std::move(folder)), random_(seed), names_(names), maxSize_(maxSize) {}
    ~ClientModel() {
        for (auto& [name, handle] : open_) nfs_close(nfs_, handle);
    }
    ClientModel(const ClientModel&) = delete;
    ClientModel& operator=(const ClientModel&) = delete;

    const std::map<std::string, std::string>& Files() const { return files_; }
    const std::string& Folder() const { return folder_; }
    unsigned Count(Operation operation) const { return counts_[operation]; }

    // One random operation; the name it changed or read (empty when none),
    // with its description in `what`. Failures are gtest failures.
    std::string Step(std::string* what) {
        // The drawn operation is bent to fit the model: a read of a missing f2 becomes a create, a
        // create of an existing one a write. Lookup alone may meet a missing name. The order and
        // number of draws are part of what a seed repeats, so an added Pick changes the whole run.
        Operation operation = Operation(Pick(kOperationCount));
        const std::string name = "f" + std::to_string(Pick(names_));
        const bool exists = files_.count(name) != 0;
        if (!exists && operation != kLookup) operation = kCreate;
        if (exists && operation == kCreate) operation = kWrite;
        // Counts what is really run, after the bending above.
        ++counts_[operation];
        switch (operation) {
            case kCreate: return Create(name, what);
            case kWrite: return Write(name, what);
            case kRead: return Read(name, what);
            case kLookup: return Lookup(name, exists, what);
            case kTruncate: return Truncate(name, what);
            // The target may be a name in use or the source itself; Rename handles both.
            case kRename: return Rename(name, "f" + std::to_string(Pick(names_)), what);
            case kRemove: return Remove(name, what);
            case kFsync: return Fsync(name, what);
            case kOperationCount: break;
        }
        return {};
    }

    // What the client reads back of a file equals the model.
    void ExpectReadBack(const std::string& name) {
        nfsfh* handle = Handle(name);
        ASSERT_NE(handle, nullptr);
        const std::string& model = files_.at(name);
        // The 512 spare bytes reveal a file that is longer than its model; a buffer of the exact
        // size would cut the surplus off and compare equal.
        std::string back(model.size() + 512, '\0');
        size_t got = 0;
        for (;;) {
            const int n = nfs_pread(nfs_, handle, got, back.size() - got, back.data() + got);
            ASSERT_GE(n, 0) << Path(name) << ": " << nfs_get_error(nfs_);
            // A short read is not the end, so reading goes on until 0 or a full buffer. For a
            // model of 100 bytes the buffer has 612: a read of 100 and then 0 leaves 100 to
            // compare.
            if (n == 0 || got + size_t(n) == back.size()) {
                got += size_t(n);
                break;
            }
            got += size_t(n);
        }
        back.resize(got);
        // EXPECT_TRUE keeps the contents, which may be large, out of the failure message; the
        // offset of the first difference is printed instead.
        EXPECT_TRUE(back == model) << Path(name) << ": read back " << back.size() << " bytes, model "
                                   << model.size() << ", first difference at "
                                   << (std::mismatch(back.begin(), back.end(), model.begin(), model.end()).first -
                                       back.begin());
    }

private:
    // n must be at least 1, since 0 - 1 would wrap to the largest unsigned value.
    unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    // Opens a file on first use and keeps the handle for later operations. A failed open is
    // reported and not stored, so the next use tries again.
    nfsfh* Handle(const std::string& name) {
        auto found = open_.find(name);
        if (found != open_.end()) return found->second;
        nfsfh* handle = nullptr;
        EXPECT_EQ(nfs_open(nfs_, Path(name).c_str(), O_RDWR, &handle), 0) << Path(name) << ": " << nfs_get_error(nfs_);
        if (handle != nullptr) open_[name] = handle;
        return handle;
    }
    void Forget(const std::string& name) {
        auto found = open_.find(name);
        if (found == open_.end()) return;
        EXPECT_EQ(nfs_close(nfs_, found->second), 0) << nfs_get_error(nfs_);
        open_.erase(found);
    }

    std::string Create(const std::string& name, std::string* what) {
        *what = "create " + Path(name);
        nfsfh* handle = nullptr;
        EXPECT_EQ(nfs_creat(nfs_, Path(name).c_str(), 0644, &handle), 0) << *what << ": " << nfs_get_error(nfs_);
        if (handle == nullptr) return {};
        // Step creates just the names missing from the model, so no open handle is overwritten
        // here.
        open_[name] = handle;
        files_[name].clear();
        return name;
    }
    std::string Write(const std::string& name, std::string* what) {
        std::string& model = files_[name];
        // The offset may lie up to 8191 bytes past the end, which leaves a hole. With 100 bytes
        // and a large maxSize_ it is 0 to 8291. It stays below maxSize_, so the length on the next
        // line is at least 1.
        const size_t offset = Pick(unsigned(std::min(maxSize_, model.size() + 8192)));
        const size_t length = std::min<size_t>(1 + Pick(64 * 1024), maxSize_ - offset);
        std::string data(length, '\0');
        for (char& c : data) c = char(random_());
        *what = "write " + Path(name) + " at " + std::to_string(offset) + " length " + std::to_string(length);
        nfsfh* handle = Handle(name);
        if (handle == nullptr) return {};
        EXPECT_EQ(nfs_pwrite(nfs_, handle, offset, length, data.data()), int(length)) << *what << ": "
                                                                                     << nfs_get_error(nfs_);
        // The hole reads back as zeros, so the model is padded with them. This must come first:
        // replace throws when the offset lies beyond the end.
        if (model.size() < offset + length) model.resize(offset + length, '\0');
        model.replace(offset, length, data);
        return name;
    }
    std::string Read(const std::string& name, std::string* what) {
        *what = "read " + Path(name);
        ExpectReadBack(name);
        return name;
    }
    std::string Lookup(const std::string& name, bool exists, std::string* what) {
        *what = "lookup " + Path(name);
        nfs_stat_64 status{};
        const int result = nfs_stat64(nfs_, Path(name).c_str(), &status);
        if (!exists) {
            // A missing name must give exactly ENOENT; another error is a failure too.
            EXPECT_EQ(result, -ENOENT) << *what;
            return {};
        }
        EXPECT_EQ(result, 0) << *what << ": " << nfs_get_error(nfs_);
        EXPECT_EQ(status.nfs_size, files_[name].size()) << *what;
        return name;
    }
    std::string Truncate(const std::string& name, std::string* what) {
        std::string& model = files_[name];
        // Shrinks or grows the file: from 1000 bytes the new size is 0 to 6095, within maxSize_.
        // Grown space is zeros, as in the resize below.
        const size_t size = Pick(unsigned(std::min(maxSize_, model.size() * 2 + 4096)));
        *what = "truncate " + Path(name) + " to " + std::to_string(size);
        nfsfh* handle = Handle(name);
        if (handle == nullptr) return {};
        EXPECT_EQ(nfs_ftruncate(nfs_, handle, size), 0) << *what << ": " << nfs_get_error(nfs_);
        model.resize(size, '\0');
        return name;
    }
    std::string Rename(const std::string& from, const std::string& to, std::string* what) {
        *what = "rename " + Path(from) + " to " + Path(to);
        // The file replaced goes with its handle (a commit on it is stale).
        if (from != to) Forget(to);
        EXPECT_EQ(nfs_rename(nfs_, Path(from).c_str(), Path(to).c_str()), 0) << *what << ": " << nfs_get_error(nfs_);
        // A rename onto itself must succeed and change nothing. Without this return the erase
        // below would drop the file from the model.
        if (from == to) return from;
        // The open handle follows the file to its new name.
        if (auto found = open_.find(from); found != open_.end()) {
            open_[to] = found->second;
            open_.erase(found);
        }
        // Also overwrites the content of a file that was replaced.
        files_[to] = std::move(files_[from]);
        files_.erase(from);
        return to;
    }
    std::string Remove(const std::string& name, std::string* what) {
        *what = "remove " + Path(name);
        // The handle is closed while the file still exists, and its entry is gone before the name
        // can be created again.
        Forget(name);
        EXPECT_EQ(nfs_unlink(nfs_, Path(name).c_str()), 0) << *what << ": " << nfs_get_error(nfs_);
        files_.erase(name);
        // Empty, as no file is left to compare.
        return {};
    }
    std::string Fsync(const std::string& name, std::string* what) {
        *what = "fsync " + Path(name);
        nfsfh* handle = Handle(name);
        if (handle == nullptr) return {};
        // The model stays as it is: a commit must not alter content.
        EXPECT_EQ(nfs_fsync(nfs_, handle), 0) << *what << ": " << nfs_get_error(nfs_);
        return name;
    }

    nfs_context* nfs_;
    std::string folder_;
    std::mt19937 random_;
    unsigned names_;
    size_t maxSize_;
    std::map<std::string, std::string> files_;
    std::map<std::string, nfsfh*> open_;
    unsigned counts_[kOperationCount] = {};
};

}  // namespace vantry::test
