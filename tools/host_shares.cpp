#include "host_shares.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "host_output.h"
#include "host_system.h"

namespace vantry::host {

namespace fs = std::filesystem;

namespace {
bool CreateEmptyFile(const fs::path& path, std::error_code& error) {
    errno = 0;
    std::ofstream file(path, std::ios::binary);
    if (!file) error.assign(errno != 0 ? errno : EIO, std::generic_category());
    return bool(file);
}
}  // namespace

WideText Wide(const std::string& utf8) {
    WideText out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        size_t n;
        // The first byte gives the length of the sequence and the top bits of the code point. For
        // C3 A9, C3 >> 5 is 6, so n is 2 and cp starts as 3; the next byte makes it (3 << 6) |
        // 0x29, which is 0xE9.
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else { cp = c & 0x07; n = 4; }
        // The second condition stops at the end of the text, so a sequence cut short does not read
        // past it.
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += n;
        // Code points above 0xFFFF need two UTF-16 units: 0x1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(VantryWideChar(0xD800 + (cp >> 10)));
            out.push_back(VantryWideChar(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(VantryWideChar(cp));
        }
    }
    return out;
}

bool Shares::Add(const std::string& request) {
    size_t eq = request.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == request.size()) {
        PrintFailure("share: expected NAME=PATH, got '" + Echo(request) + "'", "for example: share docs=/home/me/docs");
        return false;
    }
    std::string name = request.substr(0, eq);
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
        PrintFailure("share: '" + Echo(name) + "' is no name", "a NAME is one path component, such as docs");
        return false;
    }
    std::error_code error;
    fs::path real = fs::absolute(PathOfUtf8(request.substr(eq + 1)), error);
    fs::file_status status = error ? fs::file_status() : fs::status(real, error);
    if (error || !fs::exists(status)) {
        const int reason = error ? error.value() : ENOENT;
        PrintFailure("share: " + Echo(Utf8Of(real)) + ": " + std::strerror(reason),
                     "give an existing file or folder");
        return false;
    }
    const std::string realPath = Utf8Of(real.lexically_normal());
    fs::path placeholder = root_ / PathOfUtf8(name);
    // A placeholder that is there already may be an item shared before under
    // this NAME: only one this command made goes again when the share fails.
    const bool folder = fs::is_directory(status);
    const bool existed = fs::exists(fs::symlink_status(placeholder, error));
    error.clear();
    const bool made =
        !existed && (folder ? fs::create_directory(placeholder, error) : CreateEmptyFile(placeholder, error));
    if (!existed && !made) {
        // The system's reason, and a hint that fits it: a NAME longer than
        // the file system's names is no unwritable staging folder.
        const bool tooLong = error == std::errc::filename_too_long;
        PrintFailure("share: cannot create the placeholder " + Utf8Of(placeholder) + ": " + error.message(),
                     tooLong ? "choose a shorter NAME" : "the staging folder must be writable");
        return false;
    }
    if (existed && fs::is_directory(placeholder, error) != folder) {
        PrintFailure("share: " + Utf8Of(placeholder) + " is in the way (a " + (folder ? "file" : "folder") +
                         " of that NAME)",
                     "choose another NAME, or unshare NAME first");
        return false;
    }
    std::string sharePath = "\\share\\" + name;
    int64_t code = api_.Share(Wide(name).c_str(), Wide(realPath).c_str(), Wide(sharePath).c_str());
    // The result is printed once the command is done with the placeholder,
    // so whoever reads it finds the staging folder as it stays.
    if (code != 0 && made) fs::remove(placeholder, error);
    PrintItemResult(api_, "share", name, realPath, code);
    // libnfs 4.0 takes nfs://HOST/NAME as a MOUNT of "" (which fails) and
    // the file NAME; with the export written out ("/" too) it finds the file.
    if (code == 0 && !folder) {
        const std::string url = "nfs://HOST" + alias_ + "/" + name;  // the export, then the file's name
        Print("  a client fetches the file " + name + " as " + url +
              (alias_ == "/" ? " (two slashes: libnfs reads nfs://HOST/" + name + " as a mount of \"\")" : ""));
    }
    return code == 0;
}

void Shares::Remove(const std::string& name) {
    std::string sharePath = "\\share\\" + name;
    int64_t code = api_.Unshare(Wide(sharePath).c_str());
    // A name reaches the library unchecked here, so the rule from Add is applied again before
    // anything under root_ is deleted. While Unshare fails, the placeholder stays.
    if (code == 0 && name.find_first_of("/\\") == std::string::npos && name != "." && name != "..") {
        std::error_code error;
        fs::remove(root_ / PathOfUtf8(name), error);  // an empty placeholder only; a non-empty folder stays
    }
    PrintItemResult(api_, "unshare", name, "", code);
}

}  // namespace vantry::host
