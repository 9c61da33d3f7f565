// The ONC RPC program numbers this server answers, and the slot of each in
// the RPC server's program table.
#pragma once

#include <cstdint>

namespace vantry::rpc {

constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;

// Slot i of the program table serves program kFirstProgram + i.
constexpr uint32_t kFirstProgram = kPortmapProgram;
constexpr uint32_t kProgramSlots = 10;

// The slot of a program; kProgramSlots or more when it has none.
constexpr uint32_t SlotOf(uint32_t program) { return program - kFirstProgram; }

}  // namespace vantry::rpc
