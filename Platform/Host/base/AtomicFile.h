#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace Yx {

// Writes `content` to `file` without ever leaving a partial file: the bytes
// go to a temporary file in the same directory, are flushed to disk, and the
// temporary file is renamed over the target. On failure the target is
// unchanged, the temporary file removed, and `error` (when given) tells why.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& content,
                         std::error_code* error = nullptr);

// A fresh temporary path beside `file` (same directory), not yet existing.
std::filesystem::path temporarySibling(const std::filesystem::path& file);

} // namespace Yx
