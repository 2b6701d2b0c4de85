/*
 * Checks route templates and matches request paths against them. setTemplate validates the text
 * once, and matchTemplate relies on that: segments are never empty and braces always enclose a
 * whole segment. Matching is case-sensitive and compares raw text, without percent-decoding.
 */
#include "Reqhub/Route.h"

#include <set>
#include <string_view>

namespace Reqhub {

namespace {

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Walks the template and the path segment by segment without allocating.
// `parameters`, when given, receives the braced segments' raw text.
bool matchTemplate(const std::string& tmpl, std::string_view path, ParameterMap* parameters)
{
    // An empty template matches nothing.
    if (tmpl.empty() || path.empty() || path.front() != '/')
        return false;
    if (tmpl.size() == 1) // the template "/"
        return path.size() == 1;

    size_t t = 0;
    size_t p = 0;
    while (t < tmpl.size()) {
        // Both sit on a '/' that starts a segment.
        if (p >= path.size() || path[p] != '/')
            return false;
        ++t;
        ++p;
        size_t tEnd = tmpl.find('/', t);
        if (tEnd == std::string::npos)
            tEnd = tmpl.size();
        size_t pEnd = path.find('/', p);
        if (pEnd == std::string_view::npos)
            pEnd = path.size();
        // Rejects "//" and a trailing '/', so a braced segment never captures an empty value.
        if (pEnd == p)
            return false; // empty path segment
        // For "/a/{id}", t is 3 and tEnd 7, so substr(4, 2) yields "id".
        if (tmpl[t] == '{') {
            if (parameters)
                (*parameters)[tmpl.substr(t + 1, tEnd - t - 2)] = std::string(path.substr(p, pEnd - p));
        } else if (tEnd - t != pEnd - p || path.compare(p, pEnd - p, std::string_view(tmpl).substr(t, tEnd - t)) != 0) {
            return false;
        }
        t = tEnd;
        p = pEnd;
    }
    // The template is used up here; leftover path means the path has more segments and does not
    // match.
    return p == path.size();
}

} // namespace

Route::Route(const std::string& text)
{
    setTemplate(text);
}

// Returns false at the first broken rule. template_ is assigned only on success, so a rejected
// text leaves the previous template in place.
bool Route::setTemplate(const std::string& text)
{
    if (text.empty() || text.front() != '/')
        return false;
    if (text == "/") {
        template_ = text;
        return true;
    }
    // The views point into text, which outlives the set.
    std::set<std::string_view> names;
    size_t pos = 1;
    while (true) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view segment(text.data() + pos, end - pos);
        if (segment.empty())
            return false; // "//" or a trailing '/'
        if (segment.front() == '{') {
            // Three characters is the shortest valid form, such as "{a}"; "{}" is refused.
            if (segment.size() < 3 || segment.back() != '}')
                return false;
            std::string_view name = segment.substr(1, segment.size() - 2);
            for (char c : name)
                if (!isNameChar(c))
                    return false;
            if (!names.insert(name).second)
                return false; // a name used twice
        } else if (segment.find_first_of("{}") != std::string_view::npos) {
            // Braces inside a literal segment, as in "a{b}", are refused.
            return false;
        }
        if (end == text.size())
            break;
        pos = end + 1;
    }
    template_ = text;
    return true;
}

bool Route::matchesRoute(const std::string& path) const
{
    return matchTemplate(template_, path, nullptr);
}

bool Route::matchesRoute(const std::string& path, ParameterMap& parameters) const
{
    parameters.clear();
    if (matchTemplate(template_, path, &parameters))
        return true;
    // A mismatch in a later segment can follow captured values, so the partial results are
    // dropped.
    parameters.clear();
    return false;
}

} // namespace Reqhub
