#pragma once

// Reading JSON files that come from outside (a project's entry file, a data
// folder's marker file): the file's size, its count of values and its depth
// of nesting are checked on the text before anything is parsed, because a
// parsed value takes many times the memory of its text and the parser
// recurses once per level.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace Yx {

struct JsonFileLimits {
    size_t maxBytes = 64u * 1024u * 1024u;
    size_t maxValues = 1000000; // each scalar, array and object counts one
    size_t maxNesting = 600;    // arrays and objects inside each other
};

// Reads the whole file into `text`; false when it cannot be read, is no
// regular file or holds more than `maxBytes` bytes (then `text` is empty and
// `why`, when given, says which). Opened without blocking, so that a FIFO or
// a device in a file's place is refused at once instead of stalling.
bool readTextFile(const std::filesystem::path& file, size_t maxBytes, std::string& text,
                  std::string* why = nullptr);

// One member of a text's top-level object: its name as written (between the
// quotes, escapes not decoded) and the text of its value.
struct JsonTextMember {
    std::string_view name;
    std::string_view value;
};

// What checking a JSON text found. `wellFormed` says the text is one JSON
// value (comments allowed, nothing after it) within the limits' values and
// nesting; `members` is filled, when asked for, only for a top-level object.
struct JsonTextCheck {
    bool wellFormed = false;
    bool objectRoot = false;
    size_t values = 0;
    size_t nesting = 0;
    std::vector<JsonTextMember> members;
};

// Checks the text without building any value: one pass, memory for the
// nesting only (plus the members when `keepMembers`). Stops at the first
// fault or once a limit is passed.
JsonTextCheck checkJsonText(std::string_view text, const JsonFileLimits& limits, bool keepMembers);

// Parses JSON text: comments allowed, nothing after the value, duplicate
// keys refused with `rejectDupKeys`. False on any failure of the parser
// (also one it reports by throwing).
bool parseJsonText(std::string_view text, Json::Value& value, bool rejectDupKeys);

// readTextFile, checkJsonText and parseJsonText in a row: false when the
// file cannot be read, passes a limit or is no JSON. After a large file the
// freed memory is handed back to the system.
bool readJsonFile(const std::filesystem::path& file, const JsonFileLimits& limits, Json::Value& value,
                  bool rejectDupKeys);

// Hands the heap's free memory back to the system (after a large parse
// released its values, which would otherwise stay with the process).
void releaseFreeMemory();

} // namespace Yx
