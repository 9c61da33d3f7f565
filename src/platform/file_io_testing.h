// Test hook of OpenedFile (file_io.h): failed flushes on demand, so that
// what the callers do with a failure can be shown without a failing disk.
#pragma once

namespace vantry::platform {

// The next `count` flushes of files opened for writing, and starts of their
// write-back, fail with crtError (a kCrt value) before reaching the system;
// 0 ends it.
void FailFlushesForTesting(int crtError, int count);

}  // namespace vantry::platform
