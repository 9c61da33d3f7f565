// An open-addressing index of the handle table's slot ids: linear probing
// with backward-shift deletion (no tombstones), grown at three quarters full
// and shrunk below three sixteenths, so it gives its memory back after
// removals and holds at most 4 / (3/8), under 11 bytes, an entry. Where
// an id belongs (its hash) is asked of the owner, which keeps what it is
// indexed by in its own slots: the index holds 4 bytes a slot and no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantry::nfs {

class SlotIndex {
public:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr size_t kMinSlots = 64;

    SlotIndex() : slots_(kMinSlots, kEmpty) {}

    // hashOf(id) gives the hash an id was, or is to be, filed under.
    template <typename HashOf>
    void Insert(uint32_t id, const HashOf& hashOf) {
        if ((count_ + 1) * 4 > slots_.size() * 3) Resize(slots_.size() * 2, hashOf);
        Place(id, hashOf(id));
        ++count_;
    }

    // The entries after the gap that would no longer be found move up into it.
    template <typename HashOf>
    void Erase(uint32_t id, const HashOf& hashOf) {
        const size_t mask = slots_.size() - 1;
        size_t gap = hashOf(id) & mask;
        while (slots_[gap] != id) {
            if (slots_[gap] == kEmpty) return;
            gap = (gap + 1) & mask;
        }
        slots_[gap] = kEmpty;
        for (size_t slot = (gap + 1) & mask; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
            const size_t home = hashOf(slots_[slot]) & mask;
            // It stays when its home lies cyclically after the gap, up to its slot.
            const bool stays = gap < slot ? (home > gap && home <= slot) : (home > gap || home <= slot);
            if (stays) continue;
            slots_[gap] = slots_[slot];
            slots_[slot] = kEmpty;
            gap = slot;
        }
        --count_;
        if (slots_.size() > kMinSlots && count_ * 16 < slots_.size() * 3) Resize(slots_.size() / 2, hashOf);
    }

    // Offers every id of the probe run of hash to take(id) until it returns
    // true; that id, or kEmpty when none was taken.
    template <typename Take>
    uint32_t Find(size_t hash, const Take& take) const {
        const size_t mask = slots_.size() - 1;
        for (size_t slot = hash & mask; slots_[slot] != kEmpty; slot = (slot + 1) & mask)
            if (take(slots_[slot])) return slots_[slot];
        return kEmpty;
    }

    size_t Bytes() const { return slots_.capacity() * sizeof(uint32_t); }

private:
    void Place(uint32_t id, size_t hash) {
        const size_t mask = slots_.size() - 1;
        size_t slot = hash & mask;
        while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
        slots_[slot] = id;
    }
    template <typename HashOf>
    void Resize(size_t size, const HashOf& hashOf) {
        std::vector<uint32_t> old(size, kEmpty);
        old.swap(slots_);
        for (uint32_t id : old)
            if (id != kEmpty) Place(id, hashOf(id));
    }

    std::vector<uint32_t> slots_;
    size_t count_ = 0;
};

}  // namespace vantry::nfs
