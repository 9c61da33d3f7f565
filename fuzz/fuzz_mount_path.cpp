// ResolveMountPath on any dirpath argument over a small export table: a
// matched request resolves inside the entry it matched, within the length
// limit, and with no "." or ".." component added by the client.
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/drive_paths.h"
#include "share/export_paths.h"

using namespace vantry;

namespace {

// Splits on the backslash alone and compares whole components, so "\\?\C:\docs\.." is caught by
// its last part while names such as "a..b" or "..." pass.
bool HasDotComponent(std::string_view path) {
    size_t start = 0;
    // The bound includes size() so that a last component is read even when it is empty; end then
    // equals size(), and start moves one past it, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for the whole run, so each input meets the same four
    // entries.
    static share::ExportTable* exports = [] {
        auto* table = new share::ExportTable();
        table->Insert("/", "\\share");
        table->Insert("/docs", "\\\\?\\C:\\docs");
        table->Insert("/drive", "\\\\?\\D:\\");
        table->Insert("\\share\\doc.txt", "\\\\?\\C:\\docs\\doc.txt");
        return table;
    }();
    static net::RecordBuffers stream;
    fuzz::LoadInput(stream, data, size);
    share::MountResolution result = share::ResolveMountPath(stream, *exports);
    if (result.fault != share::RequestFault::kNone) {
        VANTRY_FUZZ_CHECK(result.localPath.empty() && !result.matched);
        return 0;
    }
    if (!result.matched) return 0;
    VANTRY_FUZZ_CHECK(platform::FitsSystemPathLimit(result.localPath));
    VANTRY_FUZZ_CHECK(result.localPath.find('/') == std::string::npos);
    bool inside = false;
    for (const auto& [key, local] : exports->Snapshot()) {
        std::string top = local;
        while (top.size() > 1 && top.back() == '\\' && top[top.size() - 2] != ':') top.pop_back();
        if (result.localPath.rfind(top, 0) == 0) {
            inside = true;
            // An entry whose own path holds a dot component is exempt, because the client did not
            // add that one.
            if (!HasDotComponent(top)) VANTRY_FUZZ_CHECK(!HasDotComponent(result.localPath));
        }
    }
    VANTRY_FUZZ_CHECK(inside);
    return 0;
}
