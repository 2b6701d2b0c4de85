#pragma once

#include <string>

#include "Host/log/Log.h"

namespace Yx {

// Writes one line of the host's own to the log.
inline void logHostLine(int level, std::string text, const char* sourceFile, const char* function)
{
    LogEntry entry;
    entry.level = level;
    entry.text = std::move(text);
    entry.sourceFile = sourceFile;
    entry.function = function;
    Log::instance().write(std::move(entry));
}

} // namespace Yx
