// The files of one store on disk: the database and the write-ahead log and
// shared-memory index SQLite keeps beside it, where they lie, how they are
// kept private, and how a file that is no valid store is set aside.
#pragma once

#include <string>

namespace vantry::store {

// <appData>/Lumaro/handles/, created (owner-only on POSIX, as every folder
// the library makes); empty when appData is empty or it cannot be created.
std::string StoreFolder(const std::string& appData);
std::string StoreFolder();

// The name of the database in the store folder.
inline constexpr const char* kStoreFileName = "identities.sqlite";

// The database and its companions (SQLite names them by suffix).
struct StoreFiles {
    std::string database;
    std::string Log() const { return database + "-wal"; }
    std::string Index() const { return database + "-shm"; }
};

// Makes the database file when missing and leaves it, and the companions
// that exist, readable and writable by the user alone (SQLite gives the
// companions it makes the database's mode). False when it cannot.
bool MakePrivate(const StoreFiles& files);

// Renames the database and its companions to <database>.set-aside-<stamp>
// (and -wal, -shm after that, so SQLite opens the set-aside copy whole).
// The new database name, or empty when the database could not be renamed.
// A companion left behind would be read as part of the next database, so a
// companion that cannot be renamed fails it too.
std::string SetAside(const StoreFiles& files, long long stampMilliseconds);

}  // namespace vantry::store
