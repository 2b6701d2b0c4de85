#pragma once

#include <string>

#include "Reqhub/Types.h"

namespace Reqhub {

// A path template: literal segments and parameters in braces, such as
// "/kv/v1/views/{uuid}/activate". A template matches a whole path; every
// "{name}" binds exactly one non-empty segment. Routes are ordered and
// identified by their template text.
class Route {
public:
    Route() = default;
    // Sets the template; an unusable text leaves the route empty (see setTemplate).
    explicit Route(const std::string& text);

    // Accepts "/" or '/'-separated non-empty segments, each a literal without
    // braces or exactly "{name}" with a name of letters, digits and '_' used
    // once. Returns false, leaving the route unchanged, for anything else.
    bool setTemplate(const std::string& text);
    const std::string& getTemplate() const { return template_; }
    bool empty() const { return template_.empty(); }

    // Whether the path (without query) fits the template.
    bool matchesRoute(const std::string& path) const;
    // The same, filling `parameters` with the braced segments' values.
    bool matchesRoute(const std::string& path, ParameterMap& parameters) const;

    bool operator<(const Route& other) const { return template_ < other.template_; }
    bool operator==(const Route& other) const { return template_ == other.template_; }

private:
    std::string template_;
};

} // namespace Reqhub
