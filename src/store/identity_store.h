// Where object identities were last seen, kept across restarts of the host,
// the installation's secret and a few named values of the host's: a SQLite
// database in the application-data folder (store_files.h), one connection
// shared by all threads under one mutex. What the file handle table calls,
// and when, is in docs/decisions/identity-store.md.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/threads.h"
#include "store/sqlite_handles.h"
#include "store/store_files.h"
#include "store/store_schema.h"

namespace vantry::store {

// Bounds of what one record holds; a change beyond them is refused whole.
inline constexpr size_t kMaxIdentityBytes = 40;
inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kMaxShareKeyBytes = 4096;
// A named value: its key and its bytes.
inline constexpr size_t kMaxValueKeyBytes = 64;
inline constexpr size_t kMaxValueBytes = 4096;
// Records kept unless the settings say otherwise (VANTRY_IDENTITY_RECORDS).
inline constexpr uint64_t kDefaultMaxRecords = 2'000'000;

struct StoreSettings {
    // The folder of the database, a native path; it is created when
    // missing (StoreFolder gives the one in app data).
    std::string folder;
    std::string fileName = kStoreFileName;
    // At most this many records; the least recently used go first.
    uint64_t maxRecords = kDefaultMaxRecords;
    // A record added again within this time is not written again unless its
    // share changed: a folder listed every second costs no write.
    int64_t refreshAfterMilliseconds = 60'000;
    // The write-ahead log is copied into the database once it holds this
    // many pages (4 KiB each) after a commit.
    int checkpointPages = 1000;
    // The SQLite VFS to open the file through; empty for SQLite's own
    // (tests name one that fails or drops writes).
    std::string vfs;
    // Milliseconds of the last-used stamps; the system clock when empty.
    std::function<int64_t()> clock;
};

// One place where an identity was seen.
struct Placement {
    std::string parent;    // the identity of the folder it was seen in
    std::string name;      // its name there, UTF-8
    std::string shareKey;  // the share (or shared item) it was reached through
    int64_t lastUsed = 0;  // milliseconds, as the store's clock gave them
};

// One change of a batch. The views must stay valid during Apply.
struct Change {
    enum class Kind {
        kPut,             // add the record, or refresh it (share and stamp)
        kRemove,          // remove the one record identity+parent+name
        kRemoveIdentity,  // remove every record of the identity
    };
    Kind kind = Kind::kPut;
    std::string_view identity;
    std::string_view parent;
    std::string_view name;
    std::string_view shareKey;
};

class IdentityStore {
public:
    // Opens the store, making it when missing. A file that is no valid store
    // (not a database, another layout version, a failed integrity check, no
    // secret) is set aside under a new name and a new store made, with one
    // log line. Null when no store can be had (logged).
    static std::unique_ptr<IdentityStore> Open(StoreSettings settings);
    // Made by Open only.
    struct OpenKey {
    private:
        friend class IdentityStore;
        OpenKey() = default;
    };
    explicit IdentityStore(OpenKey) {}
    ~IdentityStore();
    IdentityStore(const IdentityStore&) = delete;
    IdentityStore& operator=(const IdentityStore&) = delete;

    // 32 random bytes made with the store and kept with it. Never logged.
    const InstallationSecret& Secret() const { return secret_; }
    // The database file.
    const std::string& Path() const { return path_; }

    // All changes in one transaction: all of them are kept or none is.
    // False when a change is out of bounds (nothing is done) or the
    // transaction failed (nothing of it is kept).
    bool Apply(std::span<const Change> changes);
    bool Put(std::string_view identity, std::string_view parent, std::string_view name, std::string_view shareKey);
    bool Remove(std::string_view identity, std::string_view parent, std::string_view name);
    bool RemoveIdentity(std::string_view identity);

    // The places of an identity, the most recently used first. Empty when
    // it has none or the read failed.
    std::vector<Placement> Find(std::string_view identity);
    // Records held now.
    uint64_t RecordCount();

    // Named values kept with the installation for the host's own use (the
    // ports it last listened on), beside the secret. A key is 1 to
    // kMaxValueKeyBytes bytes and no key of the store's own (IsStoreKey); a
    // value at most kMaxValueBytes.
    // The value set last; none when there is none, the key is refused or
    // the read failed.
    std::optional<std::string> Value(std::string_view key);
    // Sets it in one transaction; false when refused (nothing is done) or
    // the transaction failed (the value before stays).
    bool SetValue(std::string_view key, std::string_view value);

private:
    // The open's steps: the write-ahead log and, for a new file, the layout
    // and secret; the secret, count and newest stamp read; the statements.
    bool Start(bool makeLayout);
    bool ReadState(std::optional<int64_t> keptCount);
    bool Prepare();
    bool ApplyLocked(std::span<const Change> changes);
    // Runs `body` inside BEGIN and COMMIT, rolled back when either fails.
    template <class Body>
    bool TransactLocked(Body body);
    // Every prepared statement: each checked once prepared, all finalized
    // before the connection is closed.
    std::array<Statement*, 11> Statements();
    bool PutLocked(const Change& change, int64_t stamp, uint64_t& count);
    bool RemoveLocked(const Change& change, uint64_t& count);
    bool EvictLocked(uint64_t& count);
    void NoteFailure();
    void NoteOutcome(bool ok, const char* what);
    int64_t NextStamp();
    static int AfterCommit(void* context, ::sqlite3* db, const char* schema, int walPages);

    StoreSettings settings_;
    std::string path_;
    InstallationSecret secret_{};
    platform::Mutex mutex_;
    Connection db_;
    // Prepared once, used under mutex_.
    Statement begin_, commit_, rollback_, insert_, refresh_, remove_, removeIdentity_, find_, evict_;
    Statement readValue_, writeValue_;
    uint64_t count_ = 0;
    int64_t lastStamp_ = 0;
    bool opened_ = false;
    bool failing_ = false;
    // A page SQLite found damaged: the store is not marked closed cleanly.
    bool damageSeen_ = false;
    // The last failure, kept before a rollback overwrites SQLite's own.
    std::string failure_;
};

}  // namespace vantry::store
