#pragma once

// The desktop shell's "open": a file or directory opened with the program
// the desktop associates with it (xdg-open).

#include <string>

#include "Host/base/String.h"

namespace Yx::Shell {

// Result codes as the shell gives them: above 32 is success.
constexpr int ERR_FILE_NOT_FOUND = 2;
constexpr int ERR_ACCESS_DENIED = 5;
constexpr int ERR_NO_ASSOCIATION = 31;
constexpr int OPENED = 42;

// Opens an existing file or directory with the desktop's program for it.
// The opener program gets the absolute path as its one argument; it is
// started directly (posix_spawnp with an argument vector, never a shell),
// with its standard streams on /dev/null and no other descriptor of this
// process. The call waits for the opener up to `OPENER_WAIT_MS` (it normally
// hands the file on and ends): a failing opener, or none installed, gives
// ERR_NO_ASSOCIATION; a path that does not exist ERR_FILE_NOT_FOUND.
constexpr int OPENER_WAIT_MS = 5000;
int open(const RV_1_1::String& path);

// The opener program, looked up in PATH when it has no slash: "xdg-open"
// unless set (tests put a scripted opener here).
void setOpenerProgram(const std::string& program);
std::string openerProgram();

} // namespace Yx::Shell
