#include "Host/base/Json.h"

#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

namespace Yx {

// The styled writer and the reader are the classic jsoncpp classes whose text
// and leniency the host's clients rely on; jsoncpp marks them deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::vector<uint8_t> JsonToVector(const Json::Value& value, bool styled)
{
    std::string text;
    if (styled) {
        text = JsonToStyledString(value);
    } else {
        // Building a writer is costly (its settings are parsed each time);
        // every thread keeps one.
        thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "";
            // Comments a parsed body carried must never reach a reply.
            builder["commentStyle"] = "None";
            builder["emitUTF8"] = true;
            return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
        }();
        std::ostringstream out;
        writer->write(value, &out);
        text = out.str();
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string JsonToStyledString(const Json::Value& value)
{
    Json::StyledWriter writer;
    return writer.write(value);
}

bool StringToJson(const std::string& text, Json::Value& value)
{
    Json::Reader reader;
    return reader.parse(text, value, false);
}

#pragma GCC diagnostic pop

} // namespace Yx
