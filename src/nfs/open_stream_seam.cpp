// Stands in for the open-stream table until it is part of this build: no
// stream is ever open, so there is nothing to force or close.
#include "nfs/nfs_program.h"

namespace vantry::nfs {

void CVRXCmd::CloseOpenStream(uint32_t /*fileId*/) {}

}  // namespace vantry::nfs
