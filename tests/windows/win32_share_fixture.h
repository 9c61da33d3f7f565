// A share top "<temporary folder>\share" for the Win32 back-end tests, with
// helpers that make items below it through the system and reach them
// through the walk.
#pragma once

#include "platform/file_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/win32_test_support.h"

namespace vantry::test {

using namespace vantry::platform;
namespace fs = std::filesystem;

// Gives each test a fresh share folder and two views of it. Files are made through the standard
// library at the wide path from Local, then reached through OpenBeneath with the UTF-8 path from
// Windows, so both must be given the same relative name. SetUp fills top_, which the walking
// helpers depend on.
class Win32ShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_.Path() / L"share");
        top_ = folder_.Drive() + "\\share";
    }

    fs::path Local(const std::wstring& relative) const { return folder_.Path() / L"share" / relative; }
    std::string Windows(const std::wstring& relative) const { return top_ + "\\" + Utf8(relative); }

    // The temporary stream closes at the end of its statement, so the content is on file when this
    // returns. An existing file is replaced.
    void MakeFile(const std::wstring& relative, const std::string& content = "data") const {
        fs::create_directories(Local(relative).parent_path());
        std::ofstream(Local(relative), std::ios::binary) << content;
    }

    WalkResult Walk(const std::string& path, ItemRef* item) const { return OpenBeneath(top_, path, item); }

    // A failed walk is recorded but does not stop the test; use Walk where a failure is the
    // expected result.
    ItemRef Open(const std::wstring& relative) const {
        ItemRef item;
        EXPECT_EQ(Walk(Windows(relative), &item), WalkResult::kOk) << Utf8(relative);
        return item;
    }

    // Sorted by bytes, so tests need not rely on the system's order: "B" comes before "a".
    std::vector<std::string> List(const std::wstring& relative) const {
        ItemRef item = Open(relative);
        FolderListing listing;
        EXPECT_EQ(listing.Open(item), ListingResult::kOk);
        std::vector<std::string> names;
        FolderEntry entry;
        while (listing.Next(&entry)) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder_;
    std::string top_;
};

}  // namespace vantry::test
