// libFuzzer target for the request path's text handling: route templates and
// path matching, and the JSON body routes' content-type test and body parse.
//
// Input layout: template '\n' path '\n' content type '\n' body. Missing parts
// are empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "Reqhub/Route.h"
#include "Servex/frame/RestrictedRouter.h"

namespace {

std::string_view nextLine(std::string_view& rest)
{
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void fuzzRoute(const std::string& templateText, const std::string& path)
{
    Reqhub::Route route;
    const bool accepted = route.setTemplate(templateText);
    check(accepted ? route.getTemplate() == templateText : route.empty());

    Reqhub::Route constructed(templateText);
    check(constructed == route);

    const bool matches = route.matchesRoute(path);
    Reqhub::ParameterMap parameters;
    const bool matchesWithParameters = route.matchesRoute(path, parameters);
    check(matches == matchesWithParameters);
    if (matchesWithParameters) {
        // Every braced segment binds one non-empty segment of the path.
        for (const auto& [name, value] : parameters) {
            check(!name.empty());
            check(!value.empty());
            check(value.find('/') == std::string::npos);
        }
    }
    // A route always matches its own template text when it has no parameters.
    if (accepted && templateText.find('{') == std::string::npos)
        check(route.matchesRoute(templateText));
}

void fuzzBody(const std::string& contentType, std::string_view body)
{
    const bool acceptedType = Yx::RestrictedRouter::isAcceptedJsonContentType(contentType);
    check(acceptedType == (contentType.find("text/plain") != std::string::npos ||
                           contentType.find("application/json") != std::string::npos));

    const std::vector<uint8_t> bytes(body.begin(), body.end());
    Json::Value value(Json::intValue);
    const bool parsed = Yx::RestrictedRouter::parseJsonBody(bytes, value);
    if (parsed)
        check(value.isNull() || value.isObject() || value.isArray());
    if (bytes.empty())
        check(parsed && value.isNull());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string templateText(nextLine(rest));
    const std::string path(nextLine(rest));
    const std::string contentType(nextLine(rest));

    fuzzRoute(templateText, path);
    fuzzBody(contentType, rest);
    return 0;
}
