// One listing of a folder, page by page, while names go from it between the
// pages: by a program on the host or another client (two names already
// listed, before each next page) or by the listing client itself (every
// name of the page it read, as `rm -r` does). Every name present through the whole listing must
// be listed exactly once. The client's calls come through the caller, so
// the same run serves the procedures called directly and a served library.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/nfs_messages.h"

namespace vantry::test {

enum class ListingChange {
    kHostRemovesTwoListed,         // a program on the host removes two names already listed
    kOtherClientRemovesTwoListed,  // another client does the same through REMOVE
    kClientRemovesItsPage,         // the client removes each page it read, through REMOVE
};

struct ListingChangeCase {
    bool plus;  // READDIRPLUS, else READDIR
    ListingChange change;
    const char* what;
};

inline constexpr ListingChangeCase kListingChangeCases[] = {
    {false, ListingChange::kHostRemovesTwoListed, "READDIR, the host removes two names before each page"},
    {true, ListingChange::kHostRemovesTwoListed, "READDIRPLUS, the host removes two names before each page"},
    {false, ListingChange::kOtherClientRemovesTwoListed, "READDIR, another client removes two names before each page"},
    {true, ListingChange::kOtherClientRemovesTwoListed,
     "READDIRPLUS, another client removes two names before each page"},
    {false, ListingChange::kClientRemovesItsPage, "READDIR, the client removes each page it read"},
    {true, ListingChange::kClientRemovesItsPage, "READDIRPLUS, the client removes each page it read"},
};

// READDIR's count and READDIRPLUS's dircount of every page; maxcount is four times it.
inline constexpr uint32_t kChangingListingPage = 1024;

// What the clients do: the lister's page at a cookie, its REMOVE of a name
// and the other client's, each giving the status.
struct ListingClient {
    std::function<ListingPage(uint64_t cookie)> page;
    std::function<uint32_t(const std::string& name)> remove;
    std::function<uint32_t(const std::string& name)> removeByOther;
};

// The folder of a case, one for each.
inline std::string ListingChangeFolder(const ListingChangeCase& c) {
    static const char* const changes[] = {"host", "other", "client"};
    return std::string(c.plus ? "plus_" : "plain_") + changes[int(c.change)];
}

// Fills `folder` (a local folder, existing and empty) with 600 names that
// stay and, when the host removes, 200 that go; lists it through `client`
// as the case changes it, and checks the listing.
inline void ListWhileNamesGo(const ListingChangeCase& c, const std::filesystem::path& folder,
                             const ListingClient& client) {
    SCOPED_TRACE(c.what);
    const auto numbered = [](const char* prefix, int i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%04d", prefix, i);
        return std::string(name);
    };
    std::set<std::string> staying, going;
    for (int i = 0; i < 600; ++i) staying.insert(numbered("stay", i));
    if (c.change != ListingChange::kClientRemovesItsPage)
        for (int i = 0; i < 200; ++i) going.insert(numbered("go", i));
    for (const std::set<std::string>* names : {&staying, &going})
        for (const std::string& name : *names) std::ofstream(folder / name) << name;

    std::map<std::string, int> listed;
    std::vector<std::string> goneListed;  // listed, to be removed by the host
    uint64_t cookie = 0;
    int pages = 0;
    for (bool eof = false; !eof && pages < 1000; ++pages) {
        for (int removed = 0; removed < 2 && !goneListed.empty(); ++removed) {
            if (c.change == ListingChange::kHostRemovesTwoListed)
                std::filesystem::remove(folder / goneListed.back());
            else
                ASSERT_EQ(client.removeByOther(goneListed.back()), 0u) << goneListed.back();
            goneListed.pop_back();
        }
        const ListingPage page = client.page(cookie);
        ASSERT_EQ(page.status, 0u) << "page " << pages;
        ASSERT_FALSE(page.entries.empty() && !page.eof) << "page " << pages;
        for (const ListedEntry& entry : page.entries) {
            ++listed[entry.name];
            if (going.count(entry.name) != 0) goneListed.push_back(entry.name);
            if (c.plus && entry.name != "." && entry.name != "..") {
                EXPECT_TRUE(entry.attributes) << entry.name;
                EXPECT_TRUE(entry.handle) << entry.name;
            }
        }
        if (c.change == ListingChange::kClientRemovesItsPage) {
            for (const ListedEntry& entry : page.entries) {
                if (entry.name == "." || entry.name == "..") continue;
                ASSERT_EQ(client.remove(entry.name), 0u) << entry.name;
            }
        }
        eof = page.eof;
        if (!page.entries.empty()) cookie = page.entries.back().cookie;
    }
    EXPECT_GT(pages, 10) << "the listing took many pages";
    int missing = 0;
    for (const std::string& name : staying) missing += listed.count(name) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0) << "names present through the whole listing were passed over";
    EXPECT_EQ(listed["."], 1);
    EXPECT_EQ(listed[".."], 1);
    for (const auto& [name, times] : listed) EXPECT_EQ(times, 1) << name << " listed more than once";
    if (c.change == ListingChange::kClientRemovesItsPage) {
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << "removing every page it read emptied the folder";
    }
}

}  // namespace vantry::test
