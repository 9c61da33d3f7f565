// What decides whether a call of a connection may run beside the calls the
// same connection sent before it: the objects it touches, as its program
// names them (for NFS, the file handles of its arguments).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vantry::net {

class CallOrder {
public:
    // The most object keys one call carries (RENAME: two folders).
    static constexpr uint32_t kMaxKeys = 2;
    // The longest key kept whole; longer ones are cut, which can only make
    // two calls look alike and so ordered.
    static constexpr uint32_t kMaxKeyBytes = 64;

    // Runs after every call sent before it and before every one sent after
    // (what cannot be read, PORTMAP, MOUNT).
    static CallOrder Serial() { return CallOrder(Kind::kSerial); }
    // Touches nothing the connection's other calls touch (NFS NULL).
    static CallOrder Free() { return CallOrder(Kind::kFree); }
    // Ordered against the calls that share one of its keys.
    static CallOrder Keyed() { return CallOrder(Kind::kKeyed); }

    // Adds a key (up to kMaxKeys; more make the call serial).
    void AddKey(const uint8_t* bytes, uint32_t length) {
        if (kind_ != Kind::kKeyed) return;
        if (keyCount_ == kMaxKeys) {
            kind_ = Kind::kSerial;
            return;
        }
        Key& key = keys_[keyCount_++];
        key.length = std::min(length, kMaxKeyBytes);
        std::memcpy(key.bytes.data(), bytes, key.length);
    }

    // Whether this call must wait until earlier, sent before it on the same
    // connection, has ended.
    bool MustFollow(const CallOrder& earlier) const {
        if (kind_ == Kind::kFree || earlier.kind_ == Kind::kFree) return false;
        if (kind_ == Kind::kSerial || earlier.kind_ == Kind::kSerial) return true;
        for (uint32_t i = 0; i < keyCount_; ++i)
            for (uint32_t j = 0; j < earlier.keyCount_; ++j)
                if (keys_[i].SameAs(earlier.keys_[j])) return true;
        return false;
    }

private:
    enum class Kind { kSerial, kFree, kKeyed };
    struct Key {
        std::array<uint8_t, kMaxKeyBytes> bytes{};
        uint32_t length = 0;
        bool SameAs(const Key& other) const {
            return length == other.length && std::memcmp(bytes.data(), other.bytes.data(), length) == 0;
        }
    };
    explicit CallOrder(Kind kind) : kind_(kind) {}

    Kind kind_;
    uint32_t keyCount_ = 0;
    std::array<Key, kMaxKeys> keys_{};
};

}  // namespace vantry::net
