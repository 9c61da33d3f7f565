#include "host/result_codes.h"

#include "vantryserver.h"

namespace vantry::host {

ResultCodeTable::ResultCodeTable() {
    static const char* const kTexts[] = {
        "Success",
        "[Init]Call WSAStartup failed",
        "[Start]Parameter(strSharePath) is invalid",
        "[Start]Parameter(strAliasSharePath) is invalid",
        "[Start]Call Mount-Export path failed",
        "[Start]start_dll failed",
        "[Start]start_dll quit except",
        "[Share]VantryServer not started",
        "[Share]gRootSharePath is empty",
        "[Share]Parameter(strFileName) is invalid",
        "[Share]Parameter(strFileRealPath) is invalid",
        "[Share]Parameter(strFileRealPath) value not support",
        "[Share]Parameter(strSharePath) is invalid",
        "[Share]Parameter(strSharePath) value error",
        "[Share]Parameter(strSharePath) value not support",
        "[Share]Parameter(strSharePath) value already exist in shared paths",
        "[Share]Call Mount-Export path failed",
        "[Unshare]VantryServer not started",
        "[Unshare]Parameter(strSharePath) is invalid",
        "[Unshare]Parameter(strSharePath) value error",
        "[Unshare]Parameter(strSharePath) value not support",
        "[Unshare]Parameter(strSharePath) not exist in shared paths",
        "[GetCertFp]Local finger-print is empty",
        "[GetCertFp]Copy finger-print failed",
        "[Stop]VantryServer stop failed",
        "[Destroy]VantryServer destroy failed",
        ("[SetPeerCertFp]Parameter(fingerprint) is not a SHA-256 fingerprint: 64 hex digits, bare or with a colon "
         "between every pair"),
        "[Share]Parameter(strFileRealPath) names no existing file or folder",
        "[Share]Parameter(strFileRealPath) value is in the staging folder",
    };
    uint32_t code = 0;
    for (const char* text : kTexts) texts_.emplace(code++, text);
}

const char* ResultCodeTable::Text(uint32_t code) const {
    // The keys run without gaps from 0, so an unknown code gives end(); a host's -1 arrives as
    // 4294967295 and gets the empty text.
    auto it = texts_.lower_bound(code);
    if (it == texts_.end() || it->first != code) return "";
    // The table keeps ownership: the pointer is good until the runtime is torn down.
    return it->second.c_str();
}

}  // namespace vantry::host
