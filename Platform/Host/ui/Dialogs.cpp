/*
 * Implements the block counter and the file dialog, whose answer comes from the installed answerer
 * or else from the dialog script. Both the counter and the answerer are shared by the whole
 * process.
 */
#include "Host/ui/Dialogs.h"
#include "Host/ui/DialogScript.h"

#include <atomic>
#include <mutex>

namespace Yx {

namespace {
std::atomic<int> dialogBlocks{0};

std::mutex answererMutex;
DlgFilename::Answerer answerer;
} // namespace

DlgBaseBlock::DlgBaseBlock()
{
    dialogBlocks.fetch_add(1);
}

DlgBaseBlock::~DlgBaseBlock()
{
    dialogBlocks.fetch_sub(1);
}

bool DlgBaseBlock::isBlocked()
{
    return dialogBlocks.load() > 0;
}

void DlgFilename::setAnswerer(Answerer a)
{
    std::lock_guard<std::mutex> lock(answererMutex);
    answerer = std::move(a);
}

DlgFilename::DlgFilename(bool open, bool browseDirectory)
{
    options_.open = open;
    options_.browseDirectory = browseDirectory;
    options_.overwritePrompt = !open;
}

bool DlgFilename::show()
{
    // Cleared first, so a cancelled dialog does not leave the paths of an earlier one behind.
    results_.clear();
    // Tested before any answer is fetched, so a blocked dialog uses up no script line.
    if (DlgBaseBlock::isBlocked())
        return false;
    Answerer current;
    {
        std::lock_guard<std::mutex> lock(answererMutex);
        // Copied so that the call below runs without the mutex, and the answerer may itself call
        // setAnswerer.
        current = answerer;
    }
    if (!current) {
        // Headless: the dialog script answers, if there is one.
        std::optional<std::string> scripted = DialogScript::nextAnswer();
        if (!scripted)
            return false;
        results_ = {RV_1_1::String::fromUTF8(*scripted)};
        return true;
    }
    // The answer may take as long as a user would; no lock is held meanwhile.
    std::optional<std::vector<RV_1_1::String>> answer = current(options_);
    if (!answer || answer->empty())
        return false;
    results_ = std::move(*answer);
    // Without multiple selection only the first path counts: three answered paths become one.
    if (!options_.multiSelection && results_.size() > 1)
        results_.resize(1);
    return true;
}

RV_1_1::String DlgFilename::getResult() const
{
    return results_.empty() ? RV_1_1::String() : results_.front();
}

} // namespace Yx
