/*
 * Formats the program's messages, results and library events and writes them out whole. Standard
 * output goes through PrintRaw and standard error through PrintFailure, both under one mutex. The
 * functions above them build the complete text first, as plain text or JSON depending on a switch
 * set by PrintJson, and then print it in a single call. Lines printed before the switch is set
 * stay plain, so it belongs ahead of the first output.
 */
#include "host_output.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace vantry::host {

namespace {
// Guards both streams, so a failure and an event do not mix on a shared terminal. It is not
// recursive: code holding it must not call PrintRaw or PrintFailure.
std::mutex gOutputMutex;
// Atomic because printing threads read it while building a line, before they take the mutex.
std::atomic<bool> gJson{false};
}  // namespace

void PrintJson(bool on) { gJson = on; }
bool PrintingJson() { return gJson; }

void PrintRaw(const std::string& line) {
    std::lock_guard lock(gOutputMutex);
    // std::endl flushes while the lock is held, so a script reading through a pipe gets each line
    // at once.
    std::cout << line << std::endl;
}

// Bytes from 0x80 up pass unchanged, so the result is valid JSON only for UTF-8 input. The
// unsigned type keeps those bytes out of the control character branch.
std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Names are quoted here but values go in untouched, so a text value must come through JsonText
// first and a number through std::to_string. One field gives { "code" : 0 }.
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out = "{ ";
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i == 0 ? "" : " , ") + JsonText(fields[i].first) + " : " + fields[i].second;
    return out + " }";
}

void Print(const std::string& line) {
    PrintRaw(gJson ? JsonObject({{"type", JsonText("Message")}, {"text", JsonText(line)}}) : line);
}

// The text must not be null, since a std::string is made from it. Both ways out return 0, so
// leaving an event unprinted does not change the answer to the library.
int32_t PrintEvent(const char* text) {
    // Serving and Stopped say what the Ready line and "stopping" say already,
    // from the server's side of the same moments.
    const std::string event(text);
    // The comparison is literal, including the blanks around the colon; an event spaced
    // differently would be printed.
    for (const char* told : {"\"type\" : \"Serving\"", "\"type\" : \"Stopped\""})
        if (event.find(told) != std::string::npos) return 0;
    PrintRaw(gJson ? std::string(text) : std::string("event: ") + text);  // events are JSON already
    return 0;  // admit every client
}

std::string Echo(const std::string& text) {
    constexpr size_t kMaxCharacters = 200;
    size_t end = 0;
    for (size_t characters = 0; end < text.size() && characters < kMaxCharacters; ++characters) {
        // Takes a character's first byte, then the UTF-8 continuation bytes (binary 10xxxxxx)
        // after it. For C3 A9, A9 & C0 is 80, so both bytes count as one character and the cut
        // never falls between them.
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return end == text.size() ? text : text.substr(0, end) + "...";
}

// The number is printed in full, while the text is looked up by its low 32 bits.
std::string Describe(const LibraryApi& api, int64_t code) {
    return std::to_string(code) + " (" + api.GetVantryServerErrorInfo(uint32_t(code)) + ")";
}

// Gives a string literal for every code, unknown ones included, so callers can append it without a
// null check and need not free it.
const char* HintFor(int64_t code) {
    switch (code) {
        case VANTRY_INIT_SOCKETS_FAILED:
            return "check --address (a dotted IPv4 address of this machine, such as 127.0.0.1) and that the "
                   "staging folder lies below a folder VANTRY_DRIVES maps";
        case VANTRY_START_SHARE_PATH_INVALID:
        case VANTRY_START_ALIAS_INVALID:
            return "give --alias an export path such as / or /docs";
        case VANTRY_START_MOUNT_EXPORT_FAILED:
            return "check --alias and --staging: the staging folder must be an absolute folder of its own";
        case VANTRY_START_FAILED:
            return "a port is taken or not allowed: choose a free --portmap-port (ports below 1024 need root), "
                   "and check that --address belongs to this machine";
        case VANTRY_START_QUIT_EXCEPT:
            return "the server could not run its listener; run it again, with --trace to see the calls";
        case VANTRY_SHARE_NOT_STARTED:
        case VANTRY_UNSHARE_NOT_STARTED:
            return "the server is not running; start vantry-host again";
        case VANTRY_SHARE_REAL_PATH_INVALID:
        case VANTRY_SHARE_REAL_PATH_NOT_SUPPORTED:
        case VANTRY_SHARE_MOUNT_EXPORT_FAILED:
            return "PATH must be an absolute path below a folder VANTRY_DRIVES maps, and NAME not exported yet";
        case VANTRY_SHARE_REAL_PATH_NOT_FOUND:
            return "give an existing file or folder (it was removed or renamed meanwhile)";
        case VANTRY_SHARE_REAL_PATH_IN_STAGING:
            return "the staging folder holds the server's placeholders: share a folder outside --staging";
        case VANTRY_SHARE_SHARE_PATH_EXISTS:
            return "that NAME is shared already: unshare NAME first, or choose another name";
        case VANTRY_SHARE_ROOT_EMPTY:
        case VANTRY_SHARE_FILE_NAME_INVALID:
        case VANTRY_SHARE_SHARE_PATH_INVALID:
        case VANTRY_SHARE_SHARE_PATH_ERROR:
        case VANTRY_SHARE_SHARE_PATH_NOT_SUPPORTED:
            return "use share NAME=PATH with a NAME of one path component other than share and root";
        case VANTRY_UNSHARE_SHARE_PATH_INVALID:
        case VANTRY_UNSHARE_SHARE_PATH_ERROR:
        case VANTRY_UNSHARE_SHARE_PATH_NOT_SUPPORTED:
        case VANTRY_UNSHARE_SHARE_PATH_NOT_FOUND:
            return "use unshare NAME with a NAME shared before (share NAME=PATH)";
        default:
            return "see the result text";
    }
}

// Stays plain text even when standard output carries JSON.
void PrintFailure(const std::string& what, const std::string& hint) {
    std::lock_guard lock(gOutputMutex);
    std::cerr << "vantry-host: " << what << "\n  hint: " << hint << std::endl;
}

void PrintFailedCall(const LibraryApi& api, const std::string& call, int64_t code) {
    PrintFailure(call + " failed: " + Describe(api, code), HintFor(code));
}

void PrintItemResult(const LibraryApi& api, const char* action, const std::string& name, const std::string& path,
                     int64_t code) {
    if (gJson) {
        // The first letter of action picks the type: "share" gives Share, and anything not
        // starting with s gives Unshare.
        std::vector<std::pair<std::string, std::string>> fields = {
            {"type", JsonText(action[0] == 's' ? "Share" : "Unshare")}, {"name", JsonText(name)}};
        // Remove passes an empty path, and the field is then left out.
        if (!path.empty()) fields.emplace_back("path", JsonText(path));
        fields.emplace_back("code", std::to_string(code));
        fields.emplace_back("text", JsonText(api.GetVantryServerErrorInfo(uint32_t(code))));
        if (code != 0) fields.emplace_back("hint", JsonText(HintFor(code)));
        PrintRaw(JsonObject(fields));
        return;
    }
    std::string line = std::string(action) + " " + name + (path.empty() ? "" : " = " + path) + ": " + Describe(api, code);
    // The hint joins the same string, so no other thread's line can come between the result and
    // its hint.
    if (code != 0) line += "\n  hint: " + std::string(HintFor(code));
    PrintRaw(line);
}

}  // namespace vantry::host
