/*
 * Remembers in a SQLite database where object identities were last seen, beside a secret and named
 * values. Open makes or checks the file, sets one that is no valid store aside at most once, then
 * loads the secret, the record count and the newest stamp into memory and prepares the statements.
 * Writes run through TransactLocked, which commits or rolls back as a whole; the in-memory count
 * and stamp move only after a commit, so they keep matching the table. After the open, a single
 * mutex guards the connection, the statements and these numbers; methods ending in Locked expect
 * it held. The destructor finalizes the statements, marks a clean close and closes the connection,
 * in that order.
 */
#include "store/identity_store.h"

#include "log/app_data.h"
#include "log/log.h"
#include "platform/environment.h"
#include "platform/native_files.h"
#include "platform/random.h"

namespace vantry::store {

namespace {

// The log, once copied into the database, is cut back to this size.
constexpr const char* kLogBytesKept = "PRAGMA journal_size_limit=8388608";
// An identity's places handed back at most: the most recent ones.
constexpr const char* kFindLimit = "64";

// Empty parent, name and share key pass; an empty identity does not. Removing a whole identity
// uses no other field, so the rest is not measured for it.
bool Fits(const Change& change) {
    if (change.identity.empty() || change.identity.size() > kMaxIdentityBytes) return false;
    if (change.kind == Change::Kind::kRemoveIdentity) return true;
    return change.parent.size() <= kMaxIdentityBytes && change.name.size() <= kMaxNameBytes &&
           change.shareKey.size() <= kMaxShareKeyBytes;
}

// Named values lie in the same table as the store's own entries, so its own keys are refused here:
// SetValue replaces whatever row has the key.
bool ValueKeyFits(std::string_view key) {
    return !key.empty() && key.size() <= kMaxValueKeyBytes && !IsStoreKey(key);
}

void LogNotOpened(const std::string& path, const std::string& why) {
    log::Log("identity store not opened, " + why + ", path:" + path);
}

}  // namespace

// The context is the store that Prepare registered. Returning 0 tells SQLite that all went well;
// another value would be reported as an error of the commit.
int IdentityStore::AfterCommit(void* context, sqlite3*, const char*, int walPages) {
    // Runs inside the commit, which has succeeded: a checkpoint that cannot
    // run now runs after a later commit, and never turns this one into a
    // failure.
    auto* store = static_cast<IdentityStore*>(context);
    // walPages is what the log holds now, not what this commit added: with a bound of 1000, a
    // commit that leaves 999 pages copies nothing and one that leaves 1000 starts the copy.
    if (walPages >= store->settings_.checkpointPages) store->db_.CheckpointPassive();
    return 0;
}

std::unique_ptr<IdentityStore> IdentityStore::Open(StoreSettings settings) {
    if (!settings.clock) settings.clock = platform::SystemTimeMilliseconds;
    // An empty folder stays empty and is refused below; with a separator added it could name the
    // root folder.
    if (!settings.folder.empty() && !platform::IsNativeSeparator(settings.folder.back()))
        settings.folder += platform::NativeSeparator();
    // Formed before settings is moved into the store.
    const StoreFiles files{settings.folder + settings.fileName};
    if (settings.folder.empty() || log::makeDir(settings.folder) != 0) {
        LogNotOpened(files.database, "its folder cannot be made");
        return nullptr;
    }
    // Each return of null from here on runs the destructor, which closes the connection but writes
    // no closing mark while opened_ is false.
    auto store = std::make_unique<IdentityStore>(OpenKey());
    store->settings_ = std::move(settings);
    store->path_ = files.database;
    // A second round only after the first set a file aside.
    for (int round = 0; round < 2; ++round) {
        if (!MakePrivate(files)) {
            LogNotOpened(files.database, "the file cannot be made or kept private");
            return nullptr;
        }
        std::string error;
        store->db_ = Connection::Open(files.database, store->settings_.vfs, error);
        if (!store->db_.IsOpen()) {
            LogNotOpened(files.database, "SQLite cannot open it (" + error + ")");
            return nullptr;
        }
        FileCheck check = CheckFile(store->db_);
        if (check.state != FileState::kNotValid) {
            // Start logs its own failures, so nothing is added here.
            if (!store->Start(check.state == FileState::kEmpty)) return nullptr;
            if (store->ReadState(check.keptCount)) break;
            // A damaged page that the quick check did not read (the store was
            // closed cleanly) is met here.
            if (!Connection::IsDamage(store->db_.LastCode())) {
                // Only damage leads to setting the file aside. Another read failure ends the open
                // with the file left in place, so its records are not given up for a fault that
                // may pass.
                LogNotOpened(files.database, "the store cannot be read (" + store->db_.LastError() + ")");
                return nullptr;
            }
            check.reason = "damaged (" + store->db_.LastError() + ")";
        }
        // The connection must let go of the file before it is renamed.
        store->db_.Close();
        if (round == 1) {
            LogNotOpened(files.database, check.reason + ", also the store made in place of one set aside");
            return nullptr;
        }
        std::string moved = SetAside(files, store->settings_.clock());
        if (moved.empty()) {
            LogNotOpened(files.database, check.reason + ", and it cannot be set aside");
            return nullptr;
        }
        log::Log("identity store set aside, " + check.reason + ", path:" + files.database + ", now:" + moved);
    }
    if (!store->Prepare()) {
        LogNotOpened(files.database, "the store cannot be read (" + store->db_.LastError() + ")");
        return nullptr;
    }
    // Set last, once the count is known and each statement is valid; the destructor relies on it.
    store->opened_ = true;
    return store;
}

bool IdentityStore::Start(bool makeLayout) {
    if (db_.QueryText("PRAGMA journal_mode=WAL").value_or("") != "wal") {
        LogNotOpened(path_, "no write-ahead log (" + db_.LastError() + ")");
        return false;
    }
    if (!makeLayout) return true;
    InstallationSecret secret{};
    if (!platform::FillRandom(secret.data(), secret.size())) {
        LogNotOpened(path_, "no random bytes for the secret");
        return false;
    }
    // The secret outlives a power cut from the first open on: the making of
    // the store waits for the disk, later commits do not.
    if (!db_.Execute("PRAGMA synchronous=FULL") || !CreateLayout(db_, secret)) {
        LogNotOpened(path_, "the store cannot be made (" + db_.LastError() + ")");
        return false;
    }
    return true;
}

bool IdentityStore::ReadState(std::optional<int64_t> keptCount) {
    // The three values go to locals first: when one is missing, no member has changed and the
    // caller can try a new file.
    std::optional<InstallationSecret> secret = ReadSecret(db_);
    // Counting reads the whole index, a cost at every start that a clean
    // close spares.
    std::optional<int64_t> count = keptCount ? keptCount : db_.QueryInteger("SELECT count(*) FROM placements");
    // max over an empty table is NULL; coalesce turns it into 0, so a store without records is not
    // taken for a failed read.
    std::optional<int64_t> newest = db_.QueryInteger("SELECT coalesce(max(last_used), 0) FROM placements");
    if (!secret || !count || !newest) return false;
    secret_ = *secret;
    count_ = uint64_t(*count);
    lastStamp_ = *newest;
    return true;
}

bool IdentityStore::Prepare() {
    // Ends the FULL setting a new store was made under. With a write-ahead log, NORMAL may lose
    // the latest commits in a power cut but leaves the database consistent.
    if (!db_.Execute("PRAGMA synchronous=NORMAL") || !db_.Execute(kLogBytesKept)) return false;
    // IMMEDIATE takes the write lock at once, so a competing writer makes the begin fail, not a
    // statement halfway through the batch.
    begin_ = db_.Prepare("BEGIN IMMEDIATE");
    commit_ = db_.Prepare("COMMIT");
    rollback_ = db_.Prepare("ROLLBACK");
    insert_ = db_.Prepare(
        "INSERT INTO placements(identity, parent, name, share, last_used) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT DO NOTHING");
    // ?6: stamps older than this are written again.
    refresh_ = db_.Prepare(
        "UPDATE placements SET share=?4, last_used=?5 WHERE identity=?1 AND parent=?2 AND name=?3 "
        "AND (share IS NOT ?4 OR last_used < ?6)");
    remove_ = db_.Prepare("DELETE FROM placements WHERE identity=?1 AND parent=?2 AND name=?3");
    removeIdentity_ = db_.Prepare("DELETE FROM placements WHERE identity=?1");
    find_ = db_.Prepare(
        (std::string("SELECT parent, name, share, last_used FROM placements WHERE identity=?1 "
                     "ORDER BY last_used DESC LIMIT ") + kFindLimit).c_str());
    evict_ = db_.Prepare(
        "DELETE FROM placements WHERE (identity, parent, name) IN "
        "(SELECT identity, parent, name FROM placements ORDER BY last_used LIMIT ?1)");
    // A longer value than the bound reads as none. SetValue binds blobs, for which length counts
    // bytes.
    readValue_ = db_.Prepare(
        ("SELECT value FROM installation WHERE key=?1 AND length(value) <= " + std::to_string(kMaxValueBytes)).c_str());
    writeValue_ = db_.Prepare("INSERT OR REPLACE INTO installation(key, value) VALUES(?1, ?2)");
    for (Statement* statement : Statements())
        if (!statement->Valid()) return false;
    db_.SetCommitHook(&IdentityStore::AfterCommit, this);
    // From here on changes can make a count kept by a clean close wrong, so the store is marked
    // before the first of them runs.
    if (!MarkInUse(db_)) return false;
    // A bound lowered since the last run holds from the start.
    if (count_ > settings_.maxRecords) return Apply({});
    return true;
}

// A statement added to the class must be listed here too, or it is neither checked in Prepare nor
// finalized before the close.
std::array<Statement*, 11> IdentityStore::Statements() {
    return {&begin_, &commit_, &rollback_, &insert_, &refresh_, &remove_, &removeIdentity_, &find_, &evict_,
            &readValue_, &writeValue_};
}

IdentityStore::~IdentityStore() {
    std::lock_guard<platform::Mutex> hold(mutex_);
    // Statements before the connection: closing it checkpoints the log into
    // the database and removes it.
    for (Statement* statement : Statements()) *statement = Statement();
    // A store that never finished opening is not marked: its count is unknown.
    if (opened_ && !damageSeen_) MarkClosed(db_, count_);
    db_.Close();
}

// Two batches can get the same stamp: with 5000 given last and a clock at 4200, the result is 5000
// again. ApplyLocked stores the stamp once its commit succeeds.
int64_t IdentityStore::NextStamp() {
    // Never earlier than a stamp already given, whatever the clock does, so
    // that the order of use holds when the clock is set back.
    int64_t now = settings_.clock();
    return now > lastStamp_ ? now : lastStamp_;
}

// Bounds are checked for the whole batch before the lock, so a refused batch touches nothing and
// is not logged as a store failure.
bool IdentityStore::Apply(std::span<const Change> changes) {
    for (const Change& change : changes)
        if (!Fits(change)) return false;
    std::lock_guard<platform::Mutex> hold(mutex_);
    // An empty batch still goes on when there are too many records; that is how Prepare applies a
    // lowered bound.
    if (changes.empty() && count_ <= settings_.maxRecords) return true;
    bool ok = ApplyLocked(changes);
    NoteOutcome(ok, "write");
    return ok;
}

template <class Body>
bool IdentityStore::TransactLocked(Body body) {
    if (!begin_.Run()) {
        NoteFailure();
        return false;
    }
    if (body() && commit_.Run()) return true;
    NoteFailure();
    // After some errors, such as a full disk, SQLite may have rolled back by itself; a second
    // ROLLBACK would then fail.
    if (db_.InTransaction()) rollback_.Run();
    return false;
}

bool IdentityStore::ApplyLocked(std::span<const Change> changes) {
    // Counted on a copy, so a rollback needs no correction of count_. All changes of the batch
    // share one stamp.
    uint64_t count = count_;
    const int64_t stamp = NextStamp();
    const bool ok = TransactLocked([&] {
        for (const Change& change : changes)
            if (!(change.kind == Change::Kind::kPut ? PutLocked(change, stamp, count) : RemoveLocked(change, count)))
                return false;
        // Evicting inside the same transaction means that no commit leaves more than maxRecords. A
        // batch larger than the bound loses some of its own records.
        return count <= settings_.maxRecords || EvictLocked(count);
    });
    if (!ok) return false;
    count_ = count;
    lastStamp_ = stamp;
    return true;
}

bool IdentityStore::PutLocked(const Change& change, int64_t stamp, uint64_t& count) {
    if (!insert_.BindBlob(1, change.identity)
             .BindBlob(2, change.parent)
             .BindText(3, change.name)
             .BindText(4, change.shareKey)
             .BindInteger(5, stamp)
             .Run())
        return false;
    // One changed row means a new record; none means it was already there, and the refresh decides
    // whether to write it.
    if (db_.Changes() == 1) {
        ++count;
        return true;
    }
    // Succeeds also when no row needed writing. With stamp 100000 and a refresh time of 60000, the
    // limit is 40000: a record stamped 70000 with the same share is left alone, one stamped 39999
    // is written. The order of eviction is therefore only as fine as that time.
    return refresh_.BindBlob(1, change.identity)
        .BindBlob(2, change.parent)
        .BindText(3, change.name)
        .BindText(4, change.shareKey)
        .BindInteger(5, stamp)
        .BindInteger(6, stamp - settings_.refreshAfterMilliseconds)
        .Run();
}

bool IdentityStore::RemoveLocked(const Change& change, uint64_t& count) {
    bool ok = change.kind == Change::Kind::kRemove
                  ? remove_.BindBlob(1, change.identity).BindBlob(2, change.parent).BindText(3, change.name).Run()
                  : removeIdentity_.BindBlob(1, change.identity).Run();
    // Removing what is not there succeeds with 0 rows. The number is read only after success,
    // since a failed statement may leave that of an earlier one.
    if (ok) count -= uint64_t(db_.Changes());
    return ok;
}

// Needs count above maxRecords, as the unsigned difference would wrap otherwise. With 1003 records
// and a bound of 1000, the three oldest go.
bool IdentityStore::EvictLocked(uint64_t& count) {
    if (!evict_.BindInteger(1, int64_t(count - settings_.maxRecords)).Run()) return false;
    count -= uint64_t(db_.Changes());
    return true;
}

bool IdentityStore::Put(std::string_view identity, std::string_view parent, std::string_view name,
                        std::string_view shareKey) {
    const Change change{Change::Kind::kPut, identity, parent, name, shareKey};
    return Apply({&change, 1});
}

bool IdentityStore::Remove(std::string_view identity, std::string_view parent, std::string_view name) {
    const Change change{Change::Kind::kRemove, identity, parent, name, {}};
    return Apply({&change, 1});
}

bool IdentityStore::RemoveIdentity(std::string_view identity) {
    const Change change{Change::Kind::kRemoveIdentity, identity, {}, {}, {}};
    return Apply({&change, 1});
}

std::vector<Placement> IdentityStore::Find(std::string_view identity) {
    std::vector<Placement> found;
    if (identity.empty() || identity.size() > kMaxIdentityBytes) return found;
    std::lock_guard<platform::Mutex> hold(mutex_);
    find_.BindBlob(1, identity);
    Statement::Step step;
    while ((step = find_.Next()) == Statement::Step::kRow)
        found.push_back(Placement{find_.Bytes(0), find_.Bytes(1), find_.Bytes(2), find_.Integer(3)});
    if (step == Statement::Step::kFailed) {
        NoteFailure();
        // Rows read before the failure are dropped, so a caller never takes part of the places for
        // all of them.
        found.clear();
    }
    find_.Reset();
    NoteOutcome(step != Statement::Step::kFailed, "read");
    return found;
}

// Answers from memory, without reading the table.
uint64_t IdentityStore::RecordCount() {
    std::lock_guard<platform::Mutex> hold(mutex_);
    return count_;
}

std::optional<std::string> IdentityStore::Value(std::string_view key) {
    if (!ValueKeyFits(key)) return std::nullopt;
    std::lock_guard<platform::Mutex> hold(mutex_);
    std::optional<std::string> value;
    const Statement::Step step = readValue_.BindText(1, key).Next();
    if (step == Statement::Step::kRow) value = readValue_.Bytes(0);
    if (step == Statement::Step::kFailed) NoteFailure();
    // Next ran once, so the statement may still stand on its row; the reset ends that read, which
    // could otherwise hold back checkpoints.
    readValue_.Reset();
    NoteOutcome(step != Statement::Step::kFailed, "read");
    return value;
}

bool IdentityStore::SetValue(std::string_view key, std::string_view value) {
    if (!ValueKeyFits(key) || value.size() > kMaxValueBytes) return false;
    std::lock_guard<platform::Mutex> hold(mutex_);
    const bool ok = TransactLocked([&] { return writeValue_.BindText(1, key).BindBlob(2, value).Run(); });
    NoteOutcome(ok, "write");
    return ok;
}

// Call it right after the failing step, while the connection still holds that error. damageSeen_
// is not cleared again, so a later success does not bring back the clean mark.
void IdentityStore::NoteFailure() {
    const int code = db_.LastCode();
    failure_ = "code:" + std::to_string(code) + ", " + db_.LastError();
    // The next open checks every page and sets a damaged file aside.
    if (Connection::IsDamage(code)) damageSeen_ = true;
}

// Call it with the mutex held and, for a failure, after NoteFailure, whose text it logs. The
// outcomes good, bad, bad, good give two lines: at the first bad one and at the last good one.
void IdentityStore::NoteOutcome(bool ok, const char* what) {
    // One line when the store starts failing and one when it works again,
    // not one a call: a full disk would otherwise fill the log too.
    if (ok == !failing_) return;
    failing_ = !ok;
    if (failing_)
        log::Log(std::string("identity store ") + what + " failed, " + failure_ + ", path:" + path_);
    else
        log::Log("identity store works again, path:" + path_);
}

}  // namespace vantry::store
