// NFS messages several tests build and read: the arguments of READDIR and
// READDIRPLUS, attributes and the pages of a listing, from the XDR of a
// reply's result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/rpc_client.h"

namespace vantry::test {

using Bytes = std::vector<uint8_t>;

struct Attributes {
    uint32_t type = 0, mode = 0, nlink = 0, uid = 0, gid = 0;
    uint64_t size = 0, used = 0;
    uint32_t rdev1 = 0, rdev2 = 0;
    uint64_t fsid = 0, fileid = 0;
    uint32_t atime = 0, atimeNs = 0, mtime = 0, mtimeNs = 0, ctime = 0, ctimeNs = 0;
};

inline Attributes ReadFattr3(XdrReader& in) {
    Attributes a;
    a.type = in.U32(), a.mode = in.U32(), a.nlink = in.U32(), a.uid = in.U32(), a.gid = in.U32();
    a.size = in.U64(), a.used = in.U64();
    a.rdev1 = in.U32(), a.rdev2 = in.U32();
    a.fsid = in.U64(), a.fileid = in.U64();
    a.atime = in.U32(), a.atimeNs = in.U32(), a.mtime = in.U32(), a.mtimeNs = in.U32();
    a.ctime = in.U32(), a.ctimeNs = in.U32();
    return a;
}

inline std::optional<Attributes> ReadPostOpAttr(XdrReader& in) {
    if (in.U32() == 0) return std::nullopt;
    return ReadFattr3(in);
}

using Bytes = std::vector<uint8_t>;

// count is READDIR's count or READDIRPLUS's dircount.
inline Bytes ReadDirArguments(const Bytes& folder, uint64_t cookie, uint64_t verifier, bool plus, uint32_t count,
                              uint32_t maxcount) {
    XdrWriter w;
    w.Opaque(folder.data(), uint32_t(folder.size()));
    w.U64(cookie).U64(verifier).U32(count);
    if (plus) w.U32(maxcount);
    return w.bytes;
}

struct ListedEntry {
    uint64_t fileid = 0;
    std::string name;
    uint64_t cookie = 0;
    std::optional<Attributes> attributes;
    std::optional<Bytes> handle;
};
struct ListingPage {
    uint32_t status = 0;
    std::optional<Attributes> folder;
    uint64_t verifier = 0;
    std::vector<ListedEntry> entries;
    bool eof = false;
    uint32_t replyBytes = 0;  // the encoded result, status included
};

// The rest of a READDIR (plus: READDIRPLUS) result whose status, already
// read, is in page->status; the whole result must be read.
inline void ReadListingPage(XdrReader& reply, bool plus, ListingPage* page) {
    page->replyBytes = uint32_t(reply.Remaining()) + 4;  // the status word was read
    page->folder = ReadPostOpAttr(reply);
    if (page->status != 0) return;
    page->verifier = reply.U64();
    while (reply.ok && reply.U32() == 1) {
        ListedEntry entry;
        entry.fileid = reply.U64();
        entry.name = reply.String();
        entry.cookie = reply.U64();
        if (plus) {
            entry.attributes = ReadPostOpAttr(reply);
            if (reply.U32() == 1) entry.handle = reply.Opaque();
        }
        page->entries.push_back(entry);
    }
    page->eof = reply.U32() == 1;
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.Remaining(), 0u);
}

}  // namespace vantry::test
