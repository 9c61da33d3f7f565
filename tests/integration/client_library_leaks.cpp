// libnfs 4.0 leaks a small record when it mounts "/" and meets an export it
// takes for a mount nested below it. The leak checker is told to ignore what
// libnfs itself allocates; allocations of the library under test never have a
// libnfs frame on their stack. (Visible, so the sanitizer run-time finds it.)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libnfs.so\n";
}
