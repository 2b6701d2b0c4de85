/*
 * Answers dialogs from a script file, which is reopened for each answer and read up to the first
 * line not yet taken.
 */
#include "Host/ui/DialogScript.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace Yx::DialogScript {

namespace {
std::mutex mutex;
std::map<std::string, size_t> answered; // per script file: lines taken
} // namespace

std::optional<std::string> nextAnswer()
{
    const char* script = std::getenv(ENVIRONMENT_VARIABLE);
    if (!script || !*script)
        return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);
    size_t& taken = answered[script];
    std::ifstream in(script);
    std::string line;
    // With two lines taken, three are read and the third is kept. Running out of lines leaves the
    // count unchanged.
    for (size_t i = 0; i <= taken; ++i)
        if (!std::getline(in, line))
            return std::nullopt;
    ++taken;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // The line is already counted, so a cancel uses up its answer.
    if (line == "cancel")
        return std::nullopt;
    return line;
}

} // namespace Yx::DialogScript
