// The texts of the exports' result codes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vantry::host {

// SetPeerCertFp with a text that is no SHA-256 fingerprint; the codes before
// it are the header's VantryResult.
constexpr int32_t kPeerFingerprintInvalid = 24;

class ResultCodeTable {
public:
    ResultCodeTable();
    // The code's text, or an empty text for an unknown code; never null.
    const char* Text(uint32_t code) const;

private:
    std::map<uint32_t, std::string> texts_;
};

}  // namespace vantry::host
