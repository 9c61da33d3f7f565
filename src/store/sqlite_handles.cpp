#include "store/sqlite_handles.h"

#include <sqlite3.h>

#include <limits>

namespace vantry::store {

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Connection Connection::Open(const std::string& path, const std::string& vfs, std::string& error) {
    Connection connection;
    sqlite3* db = nullptr;
    // One connection serves every thread under the store's own mutex, so
    // SQLite's per-connection mutex would only add cost.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs.empty() ? nullptr : vfs.c_str());
    connection.db_.reset(db);
    if (rc != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        connection.db_.reset();
        return connection;
    }
    sqlite3_extended_result_codes(db, 1);
    // A store file another program wrote may hold SQL in its schema (views,
    // triggers): nothing of it runs with more than plain rights, and the
    // schema cannot be written around SQLite's checks.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // Another process with the same store (a second host of the same user)
    // holds its write lock for one short transaction at a time.
    sqlite3_busy_timeout(db, 5000);
    return connection;
}

bool Connection::Execute(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

Statement Connection::Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Statement();
    }
    return Statement(stmt);
}

std::optional<int64_t> Connection::QueryInteger(const char* sql) {
    Statement statement = Prepare(sql);
    if (!statement.Valid() || statement.Next() != Statement::Step::kRow) return std::nullopt;
    return statement.Integer(0);
}

std::optional<std::string> Connection::QueryText(const char* sql) {
    Statement statement = Prepare(sql);
    if (!statement.Valid() || statement.Next() != Statement::Step::kRow) return std::nullopt;
    return statement.Bytes(0);
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_.get()); }
bool Connection::InTransaction() const { return db_ && sqlite3_get_autocommit(db_.get()) == 0; }
std::string Connection::LastError() const { return db_ ? sqlite3_errmsg(db_.get()) : "not open"; }
int Connection::LastCode() const { return db_ ? (sqlite3_errcode(db_.get()) & 0xff) : SQLITE_MISUSE; }

bool Connection::IsDamage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

void Connection::SetCommitHook(CommitHook hook, void* context) { sqlite3_wal_hook(db_.get(), hook, context); }

bool Connection::CheckpointPassive() {
    return sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
}

namespace {

// Binds bytes as a blob or as text; an empty value binds as an empty one,
// never as NULL. SQLite keeps the pointer only until the statement is reset.
template <typename BindCall>
bool BindBytes(BindCall bind, sqlite3_stmt* stmt, int index, std::string_view bytes) {
    static const char kEmpty = 0;
    return bytes.size() <= size_t(std::numeric_limits<int>::max()) &&
           bind(stmt, index, bytes.empty() ? &kEmpty : bytes.data(), int(bytes.size()), SQLITE_STATIC) == SQLITE_OK;
}

}  // namespace

Statement& Statement::BindBlob(int index, std::string_view bytes) {
    if (!BindBytes(&sqlite3_bind_blob, stmt_.get(), index, bytes)) bindFailed_ = true;
    return *this;
}

Statement& Statement::BindText(int index, std::string_view text) {
    auto bindText = [](sqlite3_stmt* stmt, int i, const void* data, int size, void (*keep)(void*)) {
        return sqlite3_bind_text(stmt, i, static_cast<const char*>(data), size, keep);
    };
    if (!BindBytes(bindText, stmt_.get(), index, text)) bindFailed_ = true;
    return *this;
}

Statement& Statement::BindInteger(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) bindFailed_ = true;
    return *this;
}

Statement::Step Statement::Next() {
    if (bindFailed_) {
        Reset();
        return Step::kFailed;
    }
    switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW: return Step::kRow;
    case SQLITE_DONE: return Step::kDone;
    default: Reset(); return Step::kFailed;
    }
}

bool Statement::Run() {
    Step step;
    while ((step = Next()) == Step::kRow) {
    }
    bool ok = step == Step::kDone;
    Reset();
    return ok;
}

void Statement::Reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    bindFailed_ = false;
}

std::string Statement::Bytes(int column) const {
    const void* data = sqlite3_column_blob(stmt_.get(), column);
    int size = sqlite3_column_bytes(stmt_.get(), column);
    if (!data || size <= 0) return std::string();
    return std::string(static_cast<const char*>(data), size_t(size));
}

int64_t Statement::Integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

}  // namespace vantry::store
