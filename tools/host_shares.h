// The host's side of sharing: the library finds a shared item at the top of
// the tree only when the root local folder holds an entry of its name, so
// each share makes that placeholder and each unshare removes it.
#pragma once

#include <filesystem>
#include <string>

#include "library_api.h"

namespace vantry::host {

using WideText = std::basic_string<VantryWideChar>;

// UTF-8 to the library's wide texts (UTF-16).
WideText Wide(const std::string& utf8);

class Shares {
public:
    // alias: the export path clients mount for the root (for the URL of a shared file).
    Shares(const LibraryApi& api, std::filesystem::path rootFolder, std::string alias)
        : api_(api), root_(std::move(rootFolder)), alias_(std::move(alias)) {}

    // request is NAME=PATH; the outcome is printed. False when it failed.
    bool Add(const std::string& request);
    void Remove(const std::string& name);

private:
    const LibraryApi& api_;
    std::filesystem::path root_;
    std::string alias_;
};

}  // namespace vantry::host
