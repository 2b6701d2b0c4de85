// End to end: a scan's "Transformation" takes rigid transformations only.

#include <cmath>

#include "servex/ObjectRoutesFixture.h"

namespace objecttests {

namespace {

// Builds the array in reading order: four rows of four values, with the translation at the end of
// the first three rows.
Json::Value matrix(std::initializer_list<double> values)
{
    Json::Value m(Json::arrayValue);
    for (double v : values)
        m.append(v);
    return m;
}

TEST_F(ObjectRoutesTest, TransformationMustBeARotationAndATranslation)
{
    const Json::Value scan = find("PtSetObject");
    const std::string url = "/kv/v1/objects/" + scan["Uuid"].asString();
    const double c = std::cos(0.3), s = std::sin(0.3);
    struct Case {
        const char* what;
        Json::Value m;
    };
    // The determinant alone would not do: the sheared matrix has determinant 1. The mirrored one
    // has perpendicular unit rows, but determinant -1. A factor of 1.0001 must still be refused.
    const Case refused[] = {
        {"all zero", matrix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"projective last row", matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0.5, 1})},
        {"last row scales", matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2})},
        {"scaled", matrix({2, 0, 0, 1, 0, 2, 0, 1, 0, 0, 2, 1, 0, 0, 0, 1})},
        {"slightly scaled", matrix({1.0001, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
        {"sheared", matrix({1, 0.1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
        {"mirrored", matrix({-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
        {"flattened", matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
    };
    for (const Case& k : refused) {
        Json::Value body;
        // The valid name rides along to show that a refused matrix blocks the whole update; the
        // comparison after the loop would catch the new name.
        body["Name"] = "Changed";
        body["Transformation"] = k.m;
        const auto r = call("PUT", url, body);
        EXPECT_EQ(r.status, 500) << k.what;
        EXPECT_EQ(r.json()["Cause"]["Type"], "InvalidValueError") << k.what << ": " << r.body;
        EXPECT_EQ(r.json()["Cause"]["Name"], "Transformation") << k.what;
    }
    EXPECT_EQ(call("GET", url).json(), scan);

    // Rotations pass, also as 32-bit floats written out; so do the scans' own.
    Json::Value turned = matrix({c, -s, 0, 4.5, s, c, 0, -2, 0, 0, 1, 0.25, 0, 0, 0, 1});
    Json::Value rounded(Json::arrayValue);
    // Going through float shifts the cosine and sine of 0.3 by at most about 3e-8, which must
    // pass, while the error of 1e-4 above must not. So the tolerance lies between the two.
    for (const auto& v : turned)
        rounded.append(double(float(v.asDouble())));
    std::vector<Json::Value> accepted = {turned, rounded};
    for (const auto& other : list("?class=PtSetObject"))
        accepted.push_back(other["Transformation"]);
    for (const Json::Value& m : accepted) {
        Json::Value body;
        body["Transformation"] = m;
        const auto r = call("PUT", url, body);
        ASSERT_EQ(r.status, 200) << m.toStyledString() << r.body;
        // Exact comparison: the server must give back the numbers as sent, not a version it has
        // straightened.
        EXPECT_EQ(r.json()["Transformation"], m);
    }
}

} // namespace

} // namespace objecttests
