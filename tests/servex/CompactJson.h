#pragma once

#include <string>

#include <json/writer.h>

namespace shelltest {

// The compact JSON text of a value, as a client sends it.
inline std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

} // namespace shelltest
