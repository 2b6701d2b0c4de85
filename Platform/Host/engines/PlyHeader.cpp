#include "Host/engines/PlyHeader.h"

#include <fstream>
#include <string>

namespace Yx::PlyHeader {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Walks the header the way the reader takes it: statements of words, where
// a statement starts with its keyword; "comment" and "obj_info" take the rest
// of their line as one text. Words are separated by blanks and line breaks
// alike, so a statement may run across lines. Fed piece by piece.
class Walker {
public:
    enum class State { Reading, Fits, Refused };

    State feed(std::string_view bytes)
    {
        for (char c : bytes) {
            if (state_ != State::Reading)
                break;
            step(c);
        }
        return state_;
    }
    State state() const { return state_; }

private:
    void step(char c)
    {
        if (c == '\n') {
            line_ = 0;
        } else if (++line_ > MAX_LINE) {
            state_ = State::Refused;
            return;
        }
        if (inText_) { // a comment's text runs to the end of its line
            if (c == '\n')
                inText_ = false;
            return;
        }
        if (!isSpace(c)) {
            if (word_.size() >= MAX_WORD) {
                state_ = State::Refused;
                return;
            }
            word_ += c;
            return;
        }
        if (!word_.empty())
            endWord(c);
    }

    // A word ended by the blank or line break `after`.
    void endWord(char after)
    {
        const std::string word = std::move(word_);
        word_.clear();
        if (!magicSeen_) {
            magicSeen_ = true;
            if (word != "ply")
                state_ = State::Refused;
            return;
        }
        if (pending_ > 0) { // a word of the current statement
            --pending_;
            if (listTypes_ && word == "list" && pending_ == 1)
                pending_ = 3; // "list" count-type item-type name
            listTypes_ = false;
            return;
        }
        // A statement's keyword.
        if (word == "end_header") {
            state_ = State::Fits;
        } else if (word == "comment" || word == "obj_info") {
            inText_ = after != '\n';
        } else if (word == "format" || word == "element" || word == "property") {
            pending_ = 2;
            listTypes_ = word == "property";
        } else {
            state_ = State::Refused; // the reader knows no other keyword
        }
    }

    State state_ = State::Reading;
    size_t line_ = 0;
    std::string word_;
    bool magicSeen_ = false;
    bool inText_ = false;
    int pending_ = 0;
    bool listTypes_ = false;
};

} // namespace

bool fits(std::string_view bytes)
{
    Walker walker;
    walker.feed(bytes);
    // A header that ends with the data ends with "end_header" and its line break.
    if (walker.state() == Walker::State::Reading)
        walker.feed("\n");
    return walker.state() == Walker::State::Fits;
}

bool fits(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    Walker walker;
    char chunk[4096];
    while (walker.state() == Walker::State::Reading && in) {
        in.read(chunk, sizeof chunk);
        walker.feed(std::string_view(chunk, static_cast<size_t>(in.gcount())));
    }
    if (walker.state() == Walker::State::Reading)
        walker.feed("\n");
    return walker.state() == Walker::State::Fits;
}

} // namespace Yx::PlyHeader
