// The export table: the paths a client may name in a MOUNT request, each
// with the local path it stands for. Host threads change it (Start, Share,
// Unshare, Stop) while MOUNT connection threads read it, so every access
// takes the table's own lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantry::share {

class ExportTable {
public:
    // Never replaces an existing entry; false when the key is present.
    bool Insert(const std::string& key, const std::string& local);
    bool Erase(const std::string& key);
    bool Contains(const std::string& key) const;
    void Clear();
    // Entries in table order: byte-wise (unsigned), shorter first on a common prefix.
    std::vector<std::pair<std::string, std::string>> Snapshot() const;
    // Calls visit for each entry in table order, under the lock, until it returns true.
    // visit must not call back into the table.
    void VisitUntil(const std::function<bool(const std::string& key, const std::string& local)>& visit) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string> entries_;  // std::string compares as unsigned bytes
};

}  // namespace vantry::share
