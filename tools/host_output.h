// How the host program prints: its own lines and the library's events on
// standard output (plain text, or one JSON object a line with --json), its
// failures on standard error with a hint. Lines of several threads never mix.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "library_api.h"

namespace vantry::host {

// From here on every line on standard output is one JSON object.
void PrintJson(bool on);
bool PrintingJson();

// A line as it is, and a line of the program's own (a Message object with --json).
void PrintRaw(const std::string& line);
void Print(const std::string& line);

// A text as a JSON string, and an object of ordered fields whose values are
// JSON already.
std::string JsonText(const std::string& text);
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& fields);

// The event callback: prints each event and admits every client.
int32_t PrintEvent(const char* text);

// "CODE (the library's text)".
std::string Describe(const LibraryApi& api, int64_t code);
// What a person can do about a result code of the library.
const char* HintFor(int64_t code);

// A text of the user's as it is quoted back: at most 200 characters, cut at
// a character's boundary and marked with "..." (a 10 MB line is no message).
std::string Echo(const std::string& text);

// A failure of the program itself, on standard error, with what to do about it.
void PrintFailure(const std::string& what, const std::string& hint);
// A failed call of the library: its result code, the code's text and a hint.
void PrintFailedCall(const LibraryApi& api, const std::string& call, int64_t code);
// The outcome of share or unshare, on standard output; a failure also gets its hint.
void PrintItemResult(const LibraryApi& api, const char* action, const std::string& name, const std::string& path,
                     int64_t code);

}  // namespace vantry::host
