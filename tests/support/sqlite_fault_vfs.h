// A SQLite VFS over the system's own that counts every change it passes to
// the disk (a write, a truncation, a sync, a removal) and, once armed, makes
// the Nth change and the ones after it fail, or vanish as if the process had
// died there: a process killed at any write, or a disk that stops taking
// them. Registered under kFaultVfsName for tests that name it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vantry::test {

inline constexpr const char* kFaultVfsName = "vantry-fault";

enum class FaultMode {
    kNone,     // every change passes
    kDrop,     // from the Nth on, changes report success and reach nothing
    kFailFrom, // from the Nth on, changes fail
    kFailOne,  // only the Nth change fails
};

class FaultVfs {
public:
    // The VFS, registered at the first call.
    static FaultVfs& Instance() {
        static FaultVfs vfs;
        return vfs;
    }
    // Counts from 0 again; the change numbered `first` (0-based) is the
    // first one the mode touches.
    void Arm(FaultMode mode, uint64_t first) {
        changes_ = 0;
        first_ = first;
        mode_ = mode;
    }
    void Disarm() { Arm(FaultMode::kNone, 0); }
    // Changes asked for since Arm.
    uint64_t Changes() const { return changes_; }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };
    enum class Fate { kPass, kDrop, kFail };

    FaultVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.iVersion = real_->iVersion;
        vfs_.szOsFile = int(sizeof(File)) + real_->szOsFile;
        vfs_.pNext = nullptr;
        vfs_.zName = kFaultVfsName;
        vfs_.pAppData = this;
        vfs_.xOpen = &Open;
        vfs_.xDelete = &Delete;
        methods_ = MethodsOver(nullptr);
        sqlite3_vfs_register(&vfs_, 0);
    }

    // The fate of the next change, counted.
    static Fate Next() {
        FaultVfs& self = Instance();
        uint64_t index = self.changes_++;
        FaultMode mode = self.mode_;
        if (mode == FaultMode::kNone || index < self.first_) return Fate::kPass;
        if (mode == FaultMode::kDrop) return Fate::kDrop;
        if (mode == FaultMode::kFailOne && index != self.first_) return Fate::kPass;
        return Fate::kFail;
    }
    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        FaultVfs& self = *static_cast<FaultVfs*>(vfs->pAppData);
        File* wrapped = reinterpret_cast<File*>(file);
        wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
        int rc = self.real_->xOpen(self.real_, name, wrapped->real, flags, outFlags);
        if (wrapped->real->pMethods == nullptr) {
            wrapped->base.pMethods = nullptr;
            return rc;
        }
        self.methods_ = MethodsOver(wrapped->real->pMethods);
        wrapped->base.pMethods = &self.methods_;
        return rc;
    }
    // The change done, dropped or failed with `failure`, as its fate says.
    template <typename Pass>
    static int Change(int failure, Pass pass) {
        switch (Next()) {
        case Fate::kDrop: return SQLITE_OK;
        case Fate::kFail: return failure;
        case Fate::kPass: break;
        }
        return pass();
    }
    static int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
        sqlite3_vfs* real = static_cast<FaultVfs*>(vfs->pAppData)->real_;
        return Change(SQLITE_IOERR_DELETE, [&] { return real->xDelete(real, name, syncDir); });
    }
    static int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        return Change(SQLITE_IOERR_WRITE, [&] { return Real(file)->pMethods->xWrite(Real(file), data, amount, offset); });
    }
    static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
        return Change(SQLITE_IOERR_TRUNCATE, [&] { return Real(file)->pMethods->xTruncate(Real(file), size); });
    }
    static int Sync(sqlite3_file* file, int flags) {
        return Change(SQLITE_IOERR_FSYNC, [&] { return Real(file)->pMethods->xSync(Real(file), flags); });
    }
    static int Close(sqlite3_file* file) { return Real(file)->pMethods->xClose(Real(file)); }

    // The system VFS's own methods for everything that changes nothing.
    static sqlite3_io_methods MethodsOver(const sqlite3_io_methods* real) {
        sqlite3_io_methods m{};
        if (real) m = *real;
        m.xClose = &Close;
        m.xWrite = &Write;
        m.xTruncate = &Truncate;
        m.xSync = &Sync;
        if (!real) return m;
        // Each pass-through needs the real file, not the wrapper.
        m.xRead = [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), d, n, o); };
        m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); };
        m.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
        m.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
        m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); };
        m.xFileControl = [](sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); };
        m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
        m.xDeviceCharacteristics = [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); };
        if (real->iVersion >= 2) {
            m.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
                return Real(f)->pMethods->xShmMap(Real(f), r, s, e, p);
            };
            m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); };
            m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); };
        }
        if (real->iVersion >= 3) {
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); };
            m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); };
        }
        return m;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    // The system VFS gives every file of a kind the same methods; the ones
    // over them are made at the first open (one table serves all files).
    sqlite3_io_methods methods_{};
    std::atomic<uint64_t> changes_{0};
    std::atomic<uint64_t> first_{0};
    std::atomic<FaultMode> mode_{FaultMode::kNone};
};

}  // namespace vantry::test
