// A store in a fresh folder of its own, a clock the test moves, and what a
// store holds read back through its own interface.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/native_files.h"
#include "store/identity_store.h"
#include "support/temp_folder.h"

namespace vantry::test {

// (identity, parent, name) -> share key.
using StoreContents = std::map<std::tuple<std::string, std::string, std::string>, std::string>;

class IdentityStoreTest : public ::testing::Test {
public:
    IdentityStoreTest() : folder_("vantry-store-") {}

    std::string FolderText() const { return folder_.Text() + platform::NativeSeparator(); }
    std::filesystem::path DatabasePath() const { return folder_.Path() / store::kStoreFileName; }

    // Settings for the folder; stamps come from now_, which the test moves.
    store::StoreSettings Settings() {
        store::StoreSettings settings;
        settings.folder = FolderText();
        settings.clock = [now = now_] { return *now; };
        return settings;
    }
    std::unique_ptr<store::IdentityStore> OpenStore() { return store::IdentityStore::Open(Settings()); }
    void Advance(int64_t milliseconds) { *now_ += milliseconds; }

    // Everything the store holds for the identities named.
    static StoreContents ContentsOf(store::IdentityStore& store, const std::vector<std::string>& identities) {
        StoreContents contents;
        for (const std::string& identity : identities)
            for (const store::Placement& place : store.Find(identity))
                contents[{identity, place.parent, place.name}] = place.shareKey;
        return contents;
    }

    // An identity as the handle table will make them: volume, file id, reuse guard.
    static std::string IdentityOf(uint64_t volume, uint64_t file, uint64_t guard) {
        std::string bytes;
        for (uint64_t part : {volume, file, guard})
            for (int i = 0; i < 8; ++i) bytes.push_back(char(part >> (8 * i)));
        return bytes;
    }

    TempFolder folder_;
    std::shared_ptr<int64_t> now_ = std::make_shared<int64_t>(1'800'000'000'000);
};

}  // namespace vantry::test
