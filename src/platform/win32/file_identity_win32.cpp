// FileIdInfo is declared for Windows 8 and later only; on Windows 7 the call
// fails and the identity comes from the status read with the handle.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602

#include "platform/win32/win32_files.h"

#include <cstring>

#include "platform/file_services.h"

namespace vantry::platform::win32 {

namespace {

// Wine reports a creation time that follows the status change time (every
// write moves it), so there it would make a file another one after each
// write; it is no guard there.
bool CreationTimeIsKept() {
    static const bool kept = [] {
        const HMODULE system = GetModuleHandleW(L"ntdll.dll");
        return system == nullptr || GetProcAddress(system, "wine_get_version") == nullptr;
    }();
    return kept;
}

}  // namespace

ItemIdentity IdentityOfHandle(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& status) {
    ItemIdentity identity;
    if (CreationTimeIsKept())
        identity.guard = (uint64_t(status.ftCreationTime.dwHighDateTime) << 32) | status.ftCreationTime.dwLowDateTime;
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        identity.volume = id.VolumeSerialNumber;
        uint64_t halves[2] = {};
        static_assert(sizeof halves == sizeof id.FileId.Identifier);
        std::memcpy(halves, id.FileId.Identifier, sizeof halves);
        identity.fileLow = halves[0];
        identity.fileHigh = halves[1];
        return identity;
    }
    identity.volume = status.dwVolumeSerialNumber;
    identity.fileLow = (uint64_t(status.nFileIndexHigh) << 32) | status.nFileIndexLow;
    return identity;
}

}  // namespace vantry::platform::win32
