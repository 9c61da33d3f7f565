// The layout of a store file: what marks it as ours and which layout it
// has, its tables, and the check of an existing file before it is used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite_handles.h"

namespace vantry::store {

using InstallationSecret = std::array<uint8_t, 32>;

// In the database header: application_id ("VNTY") marks a file as a store of
// this library, user_version is the layout. A later layout raises the
// version; a file of another version is set aside, not read.
inline constexpr int64_t kApplicationId = 0x564E5459;
inline constexpr int64_t kSchemaVersion = 1;

enum class FileState { kEmpty, kValid, kNotValid };
struct FileCheck {
    FileState state = FileState::kNotValid;
    std::string reason;  // why it is not valid, for the log
    // The record count kept at the last clean close; none after a run that
    // did not end cleanly.
    std::optional<int64_t> keptCount;
};

// Reads the header, the tables and the secret, and, unless the store was
// closed cleanly the last time, runs SQLite's quick check (every page and
// b-tree readable and well formed). A file SQLite created and nothing wrote
// yet (no table) is kEmpty.
FileCheck CheckFile(Connection& db);

// Marks the store as in use; the next open checks every page and counts the
// records, unless MarkClosed came after this.
bool MarkInUse(Connection& db);
// Marks it closed cleanly, with nothing found damaged, holding `count` records.
bool MarkClosed(Connection& db, uint64_t count);

// Writes the tables, the header marks and the secret in one transaction.
bool CreateLayout(Connection& db, const InstallationSecret& secret);

std::optional<InstallationSecret> ReadSecret(Connection& db);

// Whether a key of the installation table is one the store itself writes
// (the secret, the clean-close mark, the count kept with it): named values
// never take these.
bool IsStoreKey(std::string_view key);

}  // namespace vantry::store
