// Symbolic links made from a client's text, and the targets of symbolic
// links and junctions read back for a client (FSCTL_GET_REPARSE_POINT).
#include "platform/file_services.h"

#include "platform/win32/win32_files.h"

#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/path_components.h"
#include "platform/relative_paths.h"

namespace vantry::platform {

using namespace win32;

namespace {

// Reparse tags and the relative flag of symbolic-link data, as the system
// defines them.
constexpr DWORD kSymbolicLinkTag = 0xA000000C;
constexpr DWORD kMountPointTag = 0xA0000003;  // junctions and volume mount points
constexpr uint32_t kRelativeLinkFlag = 0x1;
// The system's bound on the reparse data of one item.
constexpr DWORD kLargestReparseData = 16 * 1024;

uint16_t ReadU16(const std::vector<uint8_t>& data, size_t at) {
    uint16_t value = 0;
    std::memcpy(&value, data.data() + at, sizeof value);
    return value;
}

uint32_t ReadU32(const std::vector<uint8_t>& data, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, data.data() + at, sizeof value);
    return value;
}

// The names of a reparse buffer: the header (tag, data length, reserved),
// then substitute-name offset/length and print-name offset/length, then for
// symbolic links a flags word; the names follow in UTF-16.
struct LinkNames {
    std::wstring substitute;
    std::wstring print;
    bool relative = false;
};

bool ParseLinkNames(const std::vector<uint8_t>& data, size_t size, LinkNames* names) {
    constexpr size_t kHeader = 8;
    if (size < kHeader + 8) return false;
    DWORD tag = ReadU32(data, 0);
    if (tag != kSymbolicLinkTag && tag != kMountPointTag) return false;
    size_t dataLength = std::min<size_t>(ReadU16(data, 4), size - kHeader);
    size_t names0 = kHeader + 8;
    if (tag == kSymbolicLinkTag) {
        if (dataLength < 12) return false;
        names->relative = (ReadU32(data, kHeader + 8) & kRelativeLinkFlag) != 0;
        names0 += 4;
    }
    size_t end = kHeader + dataLength;
    auto name = [&](size_t offsetAt, std::wstring* out) {
        size_t offset = ReadU16(data, offsetAt), length = ReadU16(data, offsetAt + 2);
        if (names0 + offset + length > end || length % 2 != 0) return false;
        out->resize(length / 2);
        std::memcpy(out->data(), data.data() + names0 + offset, length);
        return true;
    };
    return name(kHeader, &names->substitute) && name(kHeader + 4, &names->print);
}

// "\??\C:\x" -> "C:\x": the substitute name of an absolute target is an NT path.
std::wstring WithoutNtPrefix(std::wstring path) {
    if (path.rfind(L"\\??\\", 0) == 0) path.erase(0, 4);
    return path;
}

}  // namespace

bool ItemRef::CreateSymbolicLink(std::string_view target) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    if (target.empty() || target.find('\0') != std::string_view::npos) return Fail(kCrtInvalid);
    std::string windowsForm(target);
    std::replace(windowsForm.begin(), windowsForm.end(), '/', '\\');
    std::optional<std::wstring> text = Utf16Of(windowsForm);
    if (!text) return Fail(kCrtInvalid);
    const std::wstring& path = PathOfItem(parent_);
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return Fail(kCrtExists);
    // The text is stored as it came; nothing resolves it, so the link is a
    // file link (the kind of its target is never looked up).
    if (!CreateSymbolicLinkW(path.c_str(), text->c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return FailWithLastError();
    return Succeed();
}

bool ItemRef::ReadLinkTarget(LinkTarget* target) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    const std::wstring& path = PathOfItem(parent_);
    UniqueHandle link = OpenItemAsItIs(path, FILE_READ_ATTRIBUTES, true);
    if (!link.Valid()) return FailWithLastError();
    BY_HANDLE_FILE_INFORMATION status{};
    if (!InfoOfHandle(link.Get(), &status)) return false;
    if (!(status.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Fail(kCrtInvalid);
    std::vector<uint8_t> data(kLargestReparseData);
    DWORD size = 0;
    if (!DeviceIoControl(link.Get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), DWORD(data.size()), &size,
                         nullptr))
        return FailWithLastError();
    LinkNames names;
    if (!ParseLinkNames(data, size, &names)) return Fail(kCrtInvalid);  // another kind of reparse point
    std::wstring stored = names.print.empty() ? WithoutNtPrefix(names.substitute) : names.print;
    std::optional<std::string> text = Utf8Of(stored);
    if (!text) return Fail(kCrtInvalid);

    *target = LinkTarget();
    // A drive path is the host's own; whoever hands it to a client decides
    // what it may see of it. Anything else goes in the client's form.
    if (!names.relative && IsAbsoluteDrivePath(*text)) {
        target->form = LinkTargetForm::kDrivePath;
    } else {
        std::replace(text->begin(), text->end(), '\\', '/');
    }
    target->text = std::move(*text);
    return Succeed();
}

}  // namespace vantry::platform
