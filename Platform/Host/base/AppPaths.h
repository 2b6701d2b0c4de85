#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Host/base/String.h"

namespace Yx {

// The running program's file. The folder that holds it is the program's
// resource directory: "HtmlResources", "Languages", "Apps" and "Help" lie
// beside the program.
RV_1_1::String getApplicationFilePath();
// Places the program file elsewhere (the host runtime and tests); an empty
// path restores the running executable.
void setApplicationFilePath(const std::filesystem::path& file);
// The directory part of a path (empty when it has none).
RV_1_1::String getDirectory(const RV_1_1::String& path);

} // namespace Yx

namespace RV_1_1 {

// The help file of the program in `programDir` for a Windows language id
// (1033: US English): "Help/<language>/Help.pdf" or ".html", the alternative
// "HelpAlternative" file when `alternative` is set. Empty when none exists.
std::wstring LocateHelpFile(const std::filesystem::path& programDir, uint16_t language, bool alternative);

} // namespace RV_1_1
