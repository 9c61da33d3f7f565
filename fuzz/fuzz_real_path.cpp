// NormalizeRealPath on any text: a result is always the long drive form
// "\\?\" + letter + ":" with "\" as its only separator and at most 1023
// bytes.
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "share/export_paths.h"

using namespace vantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> result = share::NormalizeRealPath(text);
    if (!result) return 0;
    const std::string& r = *result;
    VANTRY_FUZZ_CHECK(r.size() >= 6 && r.size() <= share::kMaxNormalizedPathBytes);
    VANTRY_FUZZ_CHECK(r.compare(0, 4, "\\\\?\\") == 0);
    VANTRY_FUZZ_CHECK(std::isalpha(static_cast<unsigned char>(r[4])) && r[5] == ':');
    VANTRY_FUZZ_CHECK(r.find('/') == std::string::npos);
    return 0;
}
