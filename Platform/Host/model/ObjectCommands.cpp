/*
 * Runs text commands on objects: Attr::setValue matches the leading word of the text against a
 * registry of handlers and passes the rest on as arguments. An unmatched text or a handler's error
 * goes through addFailure into a bounded list, which commandFailures copies out. One mutex guards
 * both registry and list.
 */
#include "Host/model/ObjectCommands.h"

#include <deque>
#include <map>
#include <mutex>

#include "Host/model/Models.h"

namespace Yx {

namespace {

constexpr std::size_t FAILURES_KEPT = 100;

struct Commands {
    std::mutex mutex;
    std::map<int, ObjectCommand> byKey;
    std::deque<CommandFailure> failures;
};

Commands& commands()
{
    // Built once, on first use, and never deleted, so it stays usable during static destruction.
    static Commands* c = [] {
        auto* made = new Commands;
        made->byKey[0] = deleteObjectCommand();
        made->byKey[3] = moveObjectCommand();
        return made;
    }();
    return *c;
}

const wchar_t* const KEYS[] = {L"Delete", L"Rename", L"Copy", L"Move", L"Unload", L"Reload"};

void addFailure(Object& object, const RV_1_1::String& text, Json::Value error)
{
    addRootException(object, text);
    Commands& c = commands();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.failures.push_back({object.getUuid().str(), text.stringUTF8(), std::move(error)});
    // Drops the oldest first: the 101st failure pushes out the first.
    while (c.failures.size() > FAILURES_KEPT)
        c.failures.pop_front();
}

} // namespace

RV_1_1::String AttrStrings::key(int number)
{
    if (number == SHOW)
        return L"Show";
    if (number == CLIPPING_BOX_FOLDER_KEY)
        return L"ClippingBoxFolder";
    // An unknown number gives an empty word, which setValue skips.
    if (number < 0 || number >= static_cast<int>(std::size(KEYS)))
        return {};
    return KEYS[number];
}

void Attr::registerCommand(int keyNumber, ObjectCommand command)
{
    Commands& c = commands();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Replaces any earlier handler of that key, built-in ones included.
    c.byKey[keyNumber] = std::move(command);
}

bool Attr::setValue(Object* object, uint32_t number, const RV_1_1::String& text, const void*, const void*)
{
    if (!object || number != OBJ_ATTR_COMMAND)
        return false;
    const std::wstring& t = text.wstr();
    ObjectCommand command;
    std::wstring arguments;
    {
        Commands& c = commands();
        std::lock_guard<std::mutex> lock(c.mutex);
        for (const auto& [key, handler] : c.byKey) {
            const std::wstring word = AttrStrings::key(key).wstr();
            if (word.empty() || t.compare(0, word.size(), word) != 0)
                continue;
            // The word must end the text or be followed by a space: "Moved" does not run Move.
            if (t.size() > word.size() && t[word.size()] != L' ')
                continue;
            // Copied so that the handler runs unlocked; it may then register or run commands
            // itself without deadlock.
            command = handler;
            // For "Move abc", substr(5) yields "abc".
            arguments = t.size() > word.size() ? t.substr(word.size() + 1) : std::wstring();
            break;
        }
    }
    if (!command) {
        addFailure(*object, text, UnknownResourceError(text.stringUTF8()).toJson());
        return false;
    }
    if (ErrorPtr error = command(*object, RV_1_1::String(arguments))) {
        addFailure(*object, text, error->toJson());
        return false;
    }
    return true;
}

std::vector<CommandFailure> commandFailures()
{
    Commands& c = commands();
    std::lock_guard<std::mutex> lock(c.mutex);
    return {c.failures.begin(), c.failures.end()};
}

void clearCommandFailures()
{
    Commands& c = commands();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.failures.clear();
}

} // namespace Yx
