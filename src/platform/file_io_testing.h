// Test hooks of OpenedFile (file_io.h): failed flushes on demand, and
// flushes as slow as a test wants, so that what the callers do with a
// failure or a slow disk can be shown without one.
#pragma once

#include <chrono>

namespace vantry::platform {

// The next `count` flushes of files opened for writing, and starts of their
// write-back, fail with crtError (a kCrt value) before reaching the system;
// 0 ends it.
void FailFlushesForTesting(int crtError, int count);

// While held, every flush of a file opened for writing waits before it
// reaches the system, until HoldFlushesForTesting(false) lets them all go.
void HoldFlushesForTesting(bool hold);
// Waits until at least `count` flushes are held, `timeout` at most; whether they are.
bool WaitForHeldFlushesForTesting(int count, std::chrono::milliseconds timeout);

}  // namespace vantry::platform
