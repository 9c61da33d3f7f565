// File contents for the data tests: reproducible pseudo-random content,
// SHA-256 checksums, and whole-file reading and writing.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vantry::test {

// Unsigned arithmetic wraps modulo 2^32, so equal size and seed give equal bytes on every run.
inline std::string Content(size_t size, unsigned seed) {
    std::string content(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : content) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        // Seed 0 gives state 1015568748 first, hence byte 60.
        c = char(state >> 24);
    }
    return content;
}

inline std::string Sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // High half first: byte 0xAF becomes "af", and 32 digest bytes become 64 characters.
    for (unsigned int i = 0; i < length; ++i) text += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    return text;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
    // The temporary stream closes at the end of the statement, so a ReadFile that follows sees the
    // content.
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace vantry::test
