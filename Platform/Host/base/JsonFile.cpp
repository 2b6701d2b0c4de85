/*
 * Loads a JSON file by reading its bytes under a size cap, scanning the text and only then giving
 * it to jsoncpp. The scan is a small state machine that keeps one character per open bracket on a
 * vector rather than recursing, so deep input costs it heap, not stack. Both the scan and the
 * parser must accept the text, so the scan may be looser than the parser on details such as number
 * values. Each step can also be called by itself; a caller that parses directly gets no limit on
 * the count of values.
 */
#include "Host/base/JsonFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fstream>
#include <memory>

#include <malloc.h>

#include <json/reader.h>

namespace Yx {

namespace {

// Files from this size on hand their parse's memory back afterwards.
constexpr size_t RELEASE_AFTER_BYTES = 1u * 1024u * 1024u;

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A single pass over JSON text that checks its grammar and counts values
// and nesting, the way the JSON reader reads it (comments are allowed).
class TextChecker {
public:
    TextChecker(std::string_view text, const JsonFileLimits& limits, bool keepMembers)
        : t_(text), limits_(limits), keep_(keepMembers)
    {
    }

    JsonTextCheck run()
    {
        JsonTextCheck result;
        // On failure the counts and objectRoot keep what was seen up to the fault; only the
        // members are dropped, so a partial list is not taken for a whole one.
        result.wellFormed = check(result);
        if (!result.wellFormed)
            result.members.clear();
        return result;
    }

private:
    // What the scan expects next: a value, whatever may follow a finished value (comma, closing
    // bracket or end of text), or a member's name with its colon.
    enum class State { Value, AfterValue, Key };

    // Returns from inside the loop only. Closing a bracket leaves the state at AfterValue, because
    // the closed container is itself a finished value of the level around it.
    bool check(JsonTextCheck& out)
    {
        std::vector<char> open; // '{' or '[' per level
        bool memberOpen = false;
        size_t memberBegin = 0;
        std::string_view memberName;
        State state = State::Value;
        if (t_.substr(0, 3) == "\xEF\xBB\xBF")
            i_ = 3; // a byte order mark, which the reader skips too
        if (!space())
            return false;
        out.objectRoot = i_ < t_.size() && t_[i_] == '{';
        for (;;) {
            switch (state) {
            case State::Value: {
                if (!space() || i_ >= t_.size())
                    return false;
                // Counted before the test, so a text that passes the limit reports maxValues + 1.
                // For example, [1,{}] counts three: the array, the number and the object.
                if (++out.values > limits_.maxValues)
                    return false;
                const char c = t_[i_];
                if (c == '{' || c == '[') {
                    open.push_back(c);
                    out.nesting = std::max(out.nesting, open.size());
                    if (open.size() > limits_.maxNesting)
                        return false;
                    ++i_;
                    if (!space() || i_ >= t_.size())
                        return false;
                    // An empty container is closed here, since the Value and Key states would both
                    // refuse a closing bracket.
                    if (t_[i_] == (c == '{' ? '}' : ']')) {
                        ++i_;
                        open.pop_back();
                        state = State::AfterValue;
                    } else {
                        state = c == '{' ? State::Key : State::Value;
                    }
                    break;
                }
                if (!scalar())
                    return false;
                state = State::AfterValue;
                break;
            }
            case State::AfterValue: {
                // Must run before space() moves on, so that the view ends right at the value. At
                // depth 1 the member's own value is complete; inside a nested container the depth
                // is greater and the member stays open. In {"a": [1,2] } the view is [1,2] without
                // the blank after it.
                if (memberOpen && open.size() == 1) {
                    out.members.push_back({memberName, t_.substr(memberBegin, i_ - memberBegin)});
                    memberOpen = false;
                }
                if (!space())
                    return false;
                if (open.empty())
                    return i_ == t_.size(); // nothing may follow the value
                if (i_ >= t_.size())
                    return false;
                const char c = t_[i_++];
                if (c == ',') {
                    // The reader takes a comma before the closing bracket.
                    if (!space())
                        return false;
                    // Leaves the state at AfterValue without consuming the bracket, so the next
                    // round closes the level. [1,] thus counts two values, while [1,,] fails
                    // because a comma starts no value.
                    if (i_ < t_.size() && t_[i_] == (open.back() == '{' ? '}' : ']'))
                        break;
                    state = open.back() == '{' ? State::Key : State::Value;
                } else if (c == (open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                } else {
                    return false;
                }
                break;
            }
            case State::Key: {
                if (!space() || i_ >= t_.size() || t_[i_] != '"')
                    return false;
                const size_t start = i_;
                if (!string())
                    return false;
                // i_ is now past the closing quote, so both quotes are taken off: for "ab"
                // starting at 5, i_ is 9 and the length is 9 - 5 - 2 = 2.
                const std::string_view name = t_.substr(start + 1, i_ - start - 2);
                if (!space() || i_ >= t_.size() || t_[i_] != ':')
                    return false;
                ++i_;
                if (!space())
                    return false;
                if (keep_ && open.size() == 1) {
                    memberOpen = true;
                    memberName = name;
                    memberBegin = i_;
                }
                state = State::Value;
                break;
            }
            }
        }
    }

    // Skips white space and comments; false on a comment without its end.
    bool space()
    {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i_;
            } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '/') {
                while (i_ < t_.size() && t_[i_] != '\n')
                    ++i_;
            } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '*') {
                const size_t end = t_.find("*/", i_ + 2);
                if (end == std::string_view::npos)
                    return false;
                i_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // Expects i_ on the opening quote and leaves it just past the closing one. An escape is
    // consumed together with the character after it, so an escaped quote does not end the string.
    bool string()
    {
        ++i_; // the opening quote
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"')
                return true;
            if (c != '\\')
                continue;
            if (i_ >= t_.size())
                return false;
            const char e = t_[i_++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++i_)
                    if (i_ >= t_.size() || !isHex(t_[i_]))
                        return false;
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r'
                       && e != 't') {
                return false;
            }
        }
        return false;
    }

    bool digits()
    {
        const size_t start = i_;
        while (i_ < t_.size() && isDigit(t_[i_]))
            ++i_;
        return i_ > start;
    }

    // As far as the reader takes a number's characters ("1." too); it
    // judges their value itself.
    bool number()
    {
        if (t_[i_] == '-')
            ++i_;
        // At least one digit is needed before or after the point: "-" alone fails, "-.5" passes.
        // Digits of the exponent are not demanded, so "1e" passes here and is left to the reader.
        bool any = digits();
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            any = digits() || any;
        }
        if (any && i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-'))
                ++i_;
            digits();
        }
        return any;
    }

    // Compares only the word's own length. In "nullx" the word matches, and the x left over is
    // then refused by the AfterValue state.
    bool word(std::string_view w)
    {
        if (t_.substr(i_, w.size()) != w)
            return false;
        i_ += w.size();
        return true;
    }

    // Picks the scalar's kind by its first character; the caller has made sure that there is one.
    bool scalar()
    {
        const char c = t_[i_];
        if (c == '"')
            return string();
        if (c == '-' || isDigit(c))
            return number();
        if (c == 't')
            return word("true");
        if (c == 'f')
            return word("false");
        if (c == 'n')
            return word("null");
        return false;
    }

    // A view of the caller's text. The members handed out point into the same text, so it must
    // outlive them.
    std::string_view t_;
    const JsonFileLimits& limits_;
    bool keep_;
    size_t i_ = 0;
};

} // namespace

bool readTextFile(const std::filesystem::path& file, size_t maxBytes, std::string& text, std::string* why)
{
    text.clear();
    std::string reason;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (why)
            *why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    // Examines the opened descriptor, not the path, so the file checked is the one read even if
    // the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        reason = std::string("it cannot be examined (") + std::strerror(errno) + ")";
    else if (!S_ISREG(st.st_mode))
        reason = "it is not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > maxBytes)
        reason = "it is larger than " + std::to_string(maxBytes) + " bytes";
    if (reason.empty()) {
        // The size may change while it is read: never more than the cap plus one byte.
        text.resize(std::min<size_t>(static_cast<size_t>(st.st_size) + 1, maxBytes + 1));
        size_t done = 0;
        for (;;) {
            // Room is made before reading because a read of zero bytes would return 0 and look
            // like the end of the file. With a cap of 100 and a 10-byte file the buffer starts at
            // 11; should the file keep growing, it goes to 22, 44, 88 and 101, and a full 101
            // means too large.
            if (done == text.size()) {
                if (text.size() > maxBytes)
                    break;
                text.resize(std::min<size_t>(text.size() * 2, maxBytes + 1));
            }
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                reason = std::string("it cannot be read (") + std::strerror(errno) + ")";
                break;
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        if (reason.empty() && done > maxBytes)
            reason = "it is larger than " + std::to_string(maxBytes) + " bytes";
    }
    ::close(fd);
    if (reason.empty())
        return true;
    // Clearing alone would keep the capacity, which may be near the cap after a failed read.
    text.clear();
    text.shrink_to_fit();
    if (why)
        *why = std::move(reason);
    return false;
}

JsonTextCheck checkJsonText(std::string_view text, const JsonFileLimits& limits, bool keepMembers)
{
    return TextChecker(text, limits, keepMembers).run();
}

// The value is reset to null only when the parser throws; after a plain parse failure it may hold
// something, so use it only on true.
bool parseJsonText(std::string_view text, Json::Value& value, bool rejectDupKeys)
{
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = rejectDupKeys;
    // Comments are still accepted but not stored in the values, which saves memory and keeps them
    // out of later output.
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const std::exception&) {
        // The reader throws where it gives up (such as past its nesting limit).
        value = Json::Value();
        return false;
    }
}

bool readJsonFile(const std::filesystem::path& file, const JsonFileLimits& limits, Json::Value& value,
                  bool rejectDupKeys)
{
    size_t bytes = 0;
    bool parsed = false;
    {
        // Lives in an inner scope so that the text's buffer is already freed when
        // releaseFreeMemory runs.
        std::string text;
        if (!readTextFile(file, limits.maxBytes, text))
            return false;
        bytes = text.size();
        // The order matters: the parser sees only text whose nesting and count of values have
        // passed the limits. When the check fails, `value` is left as it was.
        parsed = checkJsonText(text, limits, false).wellFormed && parseJsonText(text, value, rejectDupKeys);
    }
    // Runs for a text that was refused as well, since its buffer was just as large.
    if (bytes >= RELEASE_AFTER_BYTES)
        releaseFreeMemory();
    return parsed;
}

void releaseFreeMemory()
{
    // The 0 asks glibc to keep no spare space at the top of the heap.
    malloc_trim(0);
}

} // namespace Yx
