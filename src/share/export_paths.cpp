#include "share/export_paths.h"

#include <algorithm>

#include "platform/drive_paths.h"
#include "platform/path_components.h"
#include "share/path_rules.h"

namespace vantry::share {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool EndsWithDriveRoot(std::string_view text) {
    return text.size() >= 2 && text.substr(text.size() - 2) == ":\\";
}

void AppendWithBackslashes(std::string* out, std::string_view text) {
    for (char c : text) *out += (c == '/') ? '\\' : c;
}

// What an unmatched request reports (the UMNT event shows it): /c/Users/x
// gives c:\Users\x.
std::string DriveForm(std::string_view request) {
    if (request.size() < 2) return {};
    std::string form(1, request[1]);
    form += ':';
    AppendWithBackslashes(&form, request.substr(2));
    return form;
}

MountResolution Unmatched(std::string_view request) { return {DriveForm(request), false}; }

// A request or key in its plain form: "/" for every separator, one between
// components and none at the end, so "///s3", "\s3\" and "/s3" name the
// same export. Left as they came, the extra separators passed the key
// match of the alias "/" and led past the shared item into its placeholder.
std::string PlainForm(std::string_view path) {
    std::string plain;
    plain.reserve(path.size());
    for (char c : path) {
        if (!IsSeparator(c))
            plain += c;
        else if (plain.empty() || plain.back() != '/')
            plain += '/';
    }
    if (!plain.empty() && plain.back() == '/') plain.pop_back();
    return plain;
}

}  // namespace

MountResolution ResolveRequestedPath(std::string_view requested, const ExportTable& exports) {
    const std::string request = PlainForm(requested);
    // The export with the longest key at or above the request: a shorter key
    // above it (the empty key of the alias "/" stands above everything) must
    // not capture an export's own path or what lies inside that export.
    std::string bestKey, bestLocal;
    bool found = false;
    exports.VisitUntil([&](const std::string& entryKey, const std::string& entryLocal) {
        const std::string key = PlainForm(entryKey);
        if (request.size() < key.size() || request.compare(0, key.size(), key) != 0) return false;
        // Only a separator after the key makes the request name something inside
        // the export: the key /sh does not stand above /share.
        if (request.size() > key.size() && !IsSeparator(request[key.size()])) return false;
        if (!found || key.size() > bestKey.size()) {
            bestKey.assign(key);
            bestLocal = entryLocal;
            found = true;
        }
        return false;
    });
    if (!found) return Unmatched(request);

    std::string_view value = bestLocal;
    if (!EndsWithDriveRoot(value)) value = WithoutTrailingSeparators(value);
    std::string_view rest = std::string_view(request).substr(bestKey.size());
    if (HasDotComponent(rest)) return Unmatched(request);
    // A drive-root value already ends with its separator; do not double it.
    if (!value.empty() && IsSeparator(value.back()))
        while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
    MountResolution result{std::string(value), true};
    AppendWithBackslashes(&result.localPath, rest);
    if (!platform::FitsSystemPathLimit(result.localPath)) {
        // A folder that deep cannot be served: too long, not missing.
        MountResolution tooLong;
        tooLong.fault = RequestFault::kTooLong;
        return tooLong;
    }
    return result;
}

MountRequest ReadMountRequest(net::XdrInput& input) {
    MountRequest faulty;
    uint32_t length = 0;
    if (input.ReadUInt32(&length) != sizeof length) {
        faulty.fault = RequestFault::kCut;
        return faulty;
    }
    if (length > kMaxMountRequestBytes) {
        // Refused whole: a cut request could name another path than the client meant.
        faulty.fault = RequestFault::kTooLong;
        return faulty;
    }
    MountRequest request;
    request.path.assign(length, '\0');
    const uint32_t got = input.ReadBytes(request.path.data(), length);
    if (length % 4 != 0) input.Skip(4 - length % 4);
    if (got != length) {
        faulty.fault = RequestFault::kCut;
        return faulty;
    }
    if (request.path.find('\0') != std::string::npos) {
        faulty.fault = RequestFault::kHoldsNul;
        return faulty;
    }
    return request;
}

MountResolution ResolveMountRequest(const MountRequest& request, const ExportTable& exports) {
    if (request.fault != RequestFault::kNone) {
        MountResolution faulty;
        faulty.fault = request.fault;
        return faulty;
    }
    return ResolveRequestedPath(request.path, exports);
}

MountResolution ResolveMountPath(net::XdrInput& input, const ExportTable& exports) {
    return ResolveMountRequest(ReadMountRequest(input), exports);
}

std::optional<std::string> NormalizeRealPath(std::string_view text) {
    size_t first = text.find_first_not_of(' ');
    text = (first == std::string_view::npos) ? std::string_view() : text.substr(first);
    if (!text.empty()) {
        text = text.substr(0, text.find_last_not_of(' ') + 1);
        while (!text.empty() && text.back() == '\\' && !(text.size() >= 2 && text[text.size() - 2] == ':'))
            text.remove_suffix(1);
        while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    }
    if (!text.empty() && text.front() == '#') return std::nullopt;
    if (!text.empty() && text.front() == '"') text.remove_prefix(1);
    if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    std::string r(text);
    if (r.front() == '.') {
        if (r == "." || r[1] == '\\') {
            std::optional<std::string> current = platform::CurrentFolder();
            if (!current || current->size() > kMaxResolvedPathBytes) return std::nullopt;
            r = *current + r.substr(1);
        }
    }
    if (r.size() >= 2 && r[1] == ':' && IsAsciiLetter(r[0])) r = "\\\\?\\" + r;
    // The long-path prefix must be there: \\.\C:\x or abcdE:x is no drive path.
    bool longDrivePath = r.size() >= 6 && IsSeparator(r[0]) && IsSeparator(r[1]) && r[2] == '?' &&
                         IsSeparator(r[3]) && IsAsciiLetter(r[4]) && r[5] == ':';
    if (!longDrivePath) {
        // The host's own absolute form ("/home/me/docs" on POSIX) names the
        // same item as its drive form.
        std::optional<std::string> drive = platform::HostPathInDriveForm(r);
        if (!drive) return std::nullopt;
        r = "\\\\?\\" + std::string(platform::WithoutLongPathPrefix(*drive));
    }
    std::replace(r.begin(), r.end(), '/', '\\');
    if (r.size() > kMaxNormalizedPathBytes) return std::nullopt;
    return r;
}

}  // namespace vantry::share
