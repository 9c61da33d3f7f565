/*
 * Each method is one locked step, so its answer may be outdated on return: Insert's result, not an
 * earlier Contains, settles who gets a key.
 */
#include "share/export_table.h"

namespace vantry::share {

bool ExportTable::Insert(const std::string& key, const std::string& local) {
    std::lock_guard guard(lock_);
    return entries_.emplace(key, local).second;
}

bool ExportTable::Erase(const std::string& key) {
    std::lock_guard guard(lock_);
    return entries_.erase(key) != 0;
}

bool ExportTable::Contains(const std::string& key) const {
    std::lock_guard guard(lock_);
    return entries_.count(key) != 0;
}

void ExportTable::Clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
}

std::vector<std::pair<std::string, std::string>> ExportTable::Snapshot() const {
    std::lock_guard guard(lock_);
    // A copy the caller can loop over without the lock.
    return {entries_.begin(), entries_.end()};
}

void ExportTable::VisitUntil(
    const std::function<bool(const std::string& key, const std::string& local)>& visit) const {
    // Not recursive: a visit calling Contains would lock it twice on one thread.
    std::lock_guard guard(lock_);
    for (const auto& [key, local] : entries_)
        if (visit(key, local)) return;
}

}  // namespace vantry::share
