// Owners of SQLite's connection and statement objects, and the few calls the
// store makes through them (bind, step, read a column), so no other file of
// the store touches SQLite's raw pointers or its result codes' details.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vantry::store {

class Statement;

// One open SQLite connection; closed when destroyed.
class Connection {
public:
    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Opens (creating when missing) the database file at a native path
    // through the VFS named (SQLite's default when empty). !IsOpen() and
    // `error` set on failure.
    static Connection Open(const std::string& path, const std::string& vfs, std::string& error);
    bool IsOpen() const { return db_ != nullptr; }
    void Close() { db_.reset(); }

    // Runs SQL text with no results wanted; false (and LastError) on failure.
    bool Execute(const char* sql);
    // A prepared statement; !Valid() on failure.
    Statement Prepare(const char* sql);
    // The first column of the first row of a query, as an integer or text.
    std::optional<int64_t> QueryInteger(const char* sql);
    std::optional<std::string> QueryText(const char* sql);

    // Rows changed by the last statement.
    int64_t Changes() const;
    // Whether a transaction is open (one a failed COMMIT may leave behind).
    bool InTransaction() const;
    std::string LastError() const;
    // The primary result code of the last failure (SQLITE_CORRUPT, ...).
    int LastCode() const;
    // Whether a primary result code says the file is damaged or no database.
    static bool IsDamage(int code);

    // Called after each commit with the pages in the write-ahead log.
    using CommitHook = int (*)(void* context, sqlite3* db, const char* schema, int walPages);
    void SetCommitHook(CommitHook hook, void* context);
    // Copies what the log holds into the database file; waits for no reader.
    bool CheckpointPassive();

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Closer> db_;
};

// One prepared statement; finalized when destroyed. Parameters are numbered
// from 1 as in the SQL text (?1, ?2, ...).
class Statement {
public:
    Statement() = default;
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    bool Valid() const { return stmt_ != nullptr; }
    Statement& BindBlob(int index, std::string_view bytes);
    Statement& BindText(int index, std::string_view text);
    Statement& BindInteger(int index, int64_t value);
    // kRow while rows come, kDone at the end, kFailed on an error (the
    // statement is reset then, ready for the next use).
    enum class Step { kRow, kDone, kFailed };
    Step Next();
    // Runs it to the end; false when it failed (or a bind before it did).
    bool Run();
    // Clears the bindings and rewinds it for the next use.
    void Reset();
    std::string Bytes(int column) const;
    int64_t Integer(int column) const;

private:
    friend class Connection;
    struct Finalizer {
        void operator()(sqlite3_stmt* stmt) const;
    };
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
    bool bindFailed_ = false;
};

}  // namespace vantry::store
