/*
 * Checks how the error kinds turn themselves into JSON. One test nests three errors as causes and
 * reads the tree member by member. The other compares the compact text of single errors with exact
 * strings, so an added, dropped or renamed member fails it.
 */
#include <gtest/gtest.h>

#include <json/writer.h>

#include "Zeduvo/Errors.h"

TEST(ErrorsTest, RenderingWithNestedCauses)
{
    // Built from the inside out, since an error is handed its cause on construction.
    Yx::CausePtr inner = std::make_unique<Yx::MissingElementError>("Path");
    Yx::CausePtr middle = std::make_unique<Yx::InvalidValueError>("Body", std::move(inner));
    Yx::UnexpectedError top("6a1f0b52-1b9c-4c55-9d55-3f0e2f2d7c11", std::move(middle));

    const Json::Value json = top.toJson();
    EXPECT_EQ(json["Type"], "UnexpectedError");
    EXPECT_EQ(json["Id"], "6a1f0b52-1b9c-4c55-9d55-3f0e2f2d7c11");
    EXPECT_FALSE(json.isMember("Message")); // empty messages are left out
    EXPECT_EQ(json["Cause"]["Type"], "InvalidValueError");
    EXPECT_EQ(json["Cause"]["Name"], "Body");
    EXPECT_EQ(json["Cause"]["Cause"]["Type"], "MissingElementError");
    EXPECT_EQ(json["Cause"]["Cause"]["Name"], "Path");
    // isMember tells an absent member from a null one; reading a missing key through operator[]
    // would give null in both cases.
    EXPECT_FALSE(json["Cause"]["Cause"].isMember("Cause"));
    ASSERT_NE(top.getCause(), nullptr);
}

TEST(ErrorsTest, KindsAndTheirMembers)
{
    struct Case {
        std::unique_ptr<Yx::IError> error;
        // JsonCpp keeps object members sorted by name, so "Message" stands before "Type" whatever
        // order toJson sets them in.
        const char* expected;
    };
    // A plain array, because a std::vector's initializer list would have to copy the move-only
    // pointers.
    Case cases[] = {
        {std::make_unique<Yx::NotAllowedError>(), R"({"Type":"NotAllowedError"})"},
        {std::make_unique<Yx::NetworkError>("offline", nullptr), R"({"Message":"offline","Type":"NetworkError"})"},
        {std::make_unique<Yx::ValidationError>(std::vector<std::string>{"a", "b"}),
         R"({"Messages":["a","b"],"Type":"ValidationError"})"},
        {std::make_unique<Yx::ValidationError>(std::vector<std::string>{}), R"({"Messages":[],"Type":"ValidationError"})"},
        {std::make_unique<Yx::Warning>("Disk", "almost full"),
         R"({"Message":"almost full","Type":"Warning","WarningType":"Disk"})"},
        {std::make_unique<Yx::UnknownResourceError>("x.html"), R"({"Name":"x.html","Type":"UnknownResourceError"})"},
        // Made without a name, an error names nothing; an empty name is still a name.
        {std::make_unique<Yx::InvalidValueError>(), R"({"Type":"InvalidValueError"})"},
        {std::make_unique<Yx::InvalidValueError>(""), R"({"Name":"","Type":"InvalidValueError"})"},
    };
    Json::StreamWriterBuilder builder;
    // Empty indentation puts everything on one line without spaces, as the expected strings need.
    builder["indentation"] = "";
    for (const auto& c : cases)
        EXPECT_EQ(Json::writeString(builder, c.error->toJson()), c.expected);
}
