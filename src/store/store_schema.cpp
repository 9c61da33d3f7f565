#include "store/store_schema.h"

#include <cstring>

namespace vantry::store {

namespace {

// One row per place an identity was seen: the key is the identity and the
// folder and name it was seen under (a file with several links has several
// rows), so finding an identity's places reads one range of the key.
constexpr const char* kCreateTables = R"(
CREATE TABLE installation(key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE placements(
  identity BLOB NOT NULL,
  parent BLOB NOT NULL,
  name TEXT NOT NULL,
  share TEXT NOT NULL,
  last_used INTEGER NOT NULL,
  PRIMARY KEY(identity, parent, name)) WITHOUT ROWID;
CREATE INDEX placements_by_use ON placements(last_used);
)";

std::string HeaderMarks() {
    return "PRAGMA application_id=" + std::to_string(kApplicationId) + ";PRAGMA user_version=" +
           std::to_string(kSchemaVersion) + ";";
}

}  // namespace

std::optional<InstallationSecret> ReadSecret(Connection& db) {
    Statement query = db.Prepare("SELECT value FROM installation WHERE key='secret'");
    if (!query.Valid() || query.Next() != Statement::Step::kRow) return std::nullopt;
    std::string bytes = query.Bytes(0);
    InstallationSecret secret{};
    if (bytes.size() != secret.size()) return std::nullopt;
    std::memcpy(secret.data(), bytes.data(), secret.size());
    return secret;
}

FileCheck CheckFile(Connection& db) {
    auto notValid = [](std::string reason) { return FileCheck{FileState::kNotValid, std::move(reason), std::nullopt}; };
    // The first read of the header is where SQLite finds out that a file is
    // no database at all.
    std::optional<int64_t> applicationId = db.QueryInteger("PRAGMA application_id");
    std::optional<int64_t> version = db.QueryInteger("PRAGMA user_version");
    std::optional<int64_t> tables = db.QueryInteger("SELECT count(*) FROM sqlite_schema");
    if (!applicationId || !version || !tables) return notValid("not a database (" + db.LastError() + ")");
    if (*applicationId == 0 && *version == 0 && *tables == 0) return {FileState::kEmpty, {}, std::nullopt};
    if (*applicationId != kApplicationId)
        return notValid("not a store of this library (application id " + std::to_string(*applicationId) + ")");
    if (*version != kSchemaVersion)
        return notValid("layout version " + std::to_string(*version) + ", this library reads " +
                        std::to_string(kSchemaVersion));
    // Reading every page costs about 2 s a million records when the file is
    // not in the system's cache (after a reboot), so it is done only when the
    // last run did not end cleanly (a crash, a power cut) or saw a page it
    // could not read; SQLite itself reports a damaged page it meets later.
    std::optional<int64_t> keptCount;
    if (db.QueryInteger("SELECT value FROM installation WHERE key='closed'").value_or(0) == 1)
        keptCount = db.QueryInteger("SELECT value FROM installation WHERE key='count'");
    if (keptCount && *keptCount < 0) keptCount.reset();
    if (!keptCount) {
        std::optional<std::string> check = db.QueryText("PRAGMA quick_check(1)");
        if (!check || *check != "ok")
            return notValid("integrity check failed (" + (check ? *check : db.LastError()) + ")");
    }
    if (!ReadSecret(db)) return notValid("no installation secret");
    return {FileState::kValid, {}, keptCount};
}

bool IsStoreKey(std::string_view key) { return key == "secret" || key == "closed" || key == "count"; }

bool MarkInUse(Connection& db) { return db.Execute("INSERT OR REPLACE INTO installation(key, value) VALUES('closed', 0)"); }

bool MarkClosed(Connection& db, uint64_t count) {
    const std::string sql = "BEGIN;INSERT OR REPLACE INTO installation(key, value) VALUES('count', " +
                            std::to_string(count) +
                            ");INSERT OR REPLACE INTO installation(key, value) VALUES('closed', 1);COMMIT;";
    if (db.Execute(sql.c_str())) return true;
    if (db.InTransaction()) db.Execute("ROLLBACK");
    return false;
}

bool CreateLayout(Connection& db, const InstallationSecret& secret) {
    if (!db.Execute("BEGIN IMMEDIATE")) return false;
    bool ok = db.Execute(kCreateTables) && db.Execute(HeaderMarks().c_str());
    if (ok) {
        Statement insert = db.Prepare("INSERT INTO installation(key, value) VALUES('secret', ?1)");
        ok = insert.Valid() &&
             insert.BindBlob(1, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size())).Run();
    }
    if (ok && db.Execute("COMMIT")) return true;
    if (db.InTransaction()) db.Execute("ROLLBACK");
    return false;
}

}  // namespace vantry::store
