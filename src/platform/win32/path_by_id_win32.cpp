// OpenFileById with the share top's folder as the hint: Windows takes any
// handle of the volume; Wine searches the tree below the hint, so it must be
// a folder at or above the object. What was opened is checked before its
// path is read: Wine also opens an object of another file system below the
// hint that has the same number.

// The 128-bit id of ExtendedFileIdType is declared for Windows 8 and later
// only; Windows 7 refuses it and the 64-bit id is asked for instead.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602

#include "platform/path_by_id.h"

#include "platform/win32/win32_files.h"

#include <cstring>
#include <vector>

#include "platform/drive_paths.h"
#include "platform/file_services.h"
#include "platform/path_components.h"

namespace vantry::platform {

using namespace win32;

namespace {

// Opened for its attributes only, sharing everything, as it is: a folder
// through backup semantics, a link as the link.
UniqueHandle OpenById(HANDLE hint, uint64_t fileLow) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kAsItIs = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    FILE_ID_DESCRIPTOR id{};
    id.dwSize = sizeof id;
    id.Type = ExtendedFileIdType;
    static_assert(sizeof id.ExtendedFileId.Identifier == 2 * sizeof fileLow);
    std::memcpy(id.ExtendedFileId.Identifier, &fileLow, sizeof fileLow);  // the high half stays 0
    UniqueHandle opened(OpenFileById(hint, &id, FILE_READ_ATTRIBUTES, kShareAll, nullptr, kAsItIs));
    // Not found is the answer where the 128-bit form is served (Wine searches
    // the whole tree below the hint for it: not twice). Where it is not
    // (Windows 7, file systems without 128-bit ids) the 64-bit id is the
    // same number.
    if (opened.Valid() || GetLastError() == ERROR_FILE_NOT_FOUND) return opened;
    id = FILE_ID_DESCRIPTOR{};
    id.dwSize = sizeof id;
    id.Type = FileIdType;
    id.FileId.QuadPart = LONGLONG(fileLow);
    return UniqueHandle(OpenFileById(hint, &id, FILE_READ_ATTRIBUTES, kShareAll, nullptr, kAsItIs));
}

std::vector<std::string_view> FinalComponents(const std::string& finalPath) {
    return SplitPathComponents(WithoutLongPathPrefix(finalPath), IsWindowsSeparator);
}

}  // namespace

bool SystemFindsItemsById() { return true; }

bool FindPathById(const ShareTop& top, uint64_t volume, uint64_t fileLow, std::string* path) {
    const std::string& topPath = top.Path();
    std::optional<std::string> nativeTop =
        topPath.find('\0') == std::string::npos ? ToNativePath(topPath) : std::nullopt;
    std::optional<std::wstring> wideTop = nativeTop ? Utf16Of(*nativeTop) : std::nullopt;
    if (!wideTop) return Fail(kCrtNoEntry);
    UniqueHandle hint;
    std::optional<std::wstring> realTop = FollowTop(LongPathOf(*wideTop), &hint);
    if (!realTop) return false;

    UniqueHandle item = OpenById(hint.Get(), fileLow);
    if (!item.Valid()) {
        // An id that names nothing is an invalid parameter to the system.
        const int error = CrtErrorOfWin32(GetLastError());
        return Fail(error == kCrtInvalid ? kCrtNoEntry : error);
    }
    BY_HANDLE_FILE_INFORMATION status{};
    if (!InfoOfHandle(item.Get(), &status)) return false;
    const ItemIdentity found = IdentityOfHandle(item.Get(), status);
    if (found.volume != volume || found.fileLow != fileLow) return Fail(kCrtNoEntry);

    // Both final paths come in the system's one form, whatever form the
    // host gave the top in: the item lies below the top when the top's
    // components begin its own.
    std::optional<std::wstring> wideFinal = FinalPathOf(item.Get());
    if (!wideFinal) return false;
    std::optional<std::string> finalTop = Utf8Of(*realTop), finalItem = Utf8Of(*wideFinal);
    if (!finalTop || !finalItem) return Fail(kCrtNoEntry);
    const std::vector<std::string_view> topParts = FinalComponents(*finalTop);
    const std::vector<std::string_view> itemParts = FinalComponents(*finalItem);
    if (itemParts.size() < topParts.size()) return Fail(kCrtNoEntry);
    for (size_t i = 0; i < topParts.size(); ++i)
        if (!SameName(topParts[i], itemParts[i])) return Fail(kCrtNoEntry);

    std::string result = topPath;
    for (size_t i = topParts.size(); i < itemParts.size(); ++i) {
        if (!result.empty() && !IsWindowsSeparator(result.back())) result += '\\';
        result += itemParts[i];
    }
    *path = std::move(result);
    return Succeed();
}

}  // namespace vantry::platform
