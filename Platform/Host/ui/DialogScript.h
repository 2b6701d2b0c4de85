#pragma once

// Scripted answers of the host's dialogs: when the environment variable
// KAVEN_DIALOG_SCRIPT names a file, each dialog shown without an installed
// answerer takes the file's next line as its answer: a path (an empty line
// is an empty path), or "cancel". A dialog beyond the last line, or without
// the variable, is cancelled. Lets a person drive the headless program, and
// tests, answer dialogs.

#include <optional>
#include <string>

namespace Yx::DialogScript {

constexpr const char* ENVIRONMENT_VARIABLE = "KAVEN_DIALOG_SCRIPT";

// The next scripted answer; nothing for a cancel. Each script file is read
// from its first line the first time it is named; the lines it answered are
// counted per file, so that answers are taken in order across dialogs.
std::optional<std::string> nextAnswer();

} // namespace Yx::DialogScript
