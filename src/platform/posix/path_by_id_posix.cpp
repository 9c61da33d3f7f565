// POSIX opens an inode by number only with privileges (open_by_handle_at
// needs CAP_DAC_READ_SEARCH), so nothing is found by identity alone.
#include "platform/path_by_id.h"

#include "platform/crt_outcome.h"
#include "platform/file_services.h"

namespace vantry::platform {

bool SystemFindsItemsById() { return false; }

bool FindPathById(const ShareTop&, uint64_t, uint64_t, std::string*) { return Fail(kCrtNoEntry); }

}  // namespace vantry::platform
