// The mesh service's tables: the library's result codes, the expert record
// and presets, and the inverse of rigid placements.

#include <gtest/gtest.h>

#include "Servex/processing/MeshService.h"

namespace {

using Yx::IMeshService;
using Yx::MeshService;

// Code 0 must give a null error, while every other code must give one. The value -2 has to land on
// the same type as code 7 and must not pass as success.
TEST(MeshServiceTables, LibraryResultsAsErrors)
{
    struct Case {
        Meshwerk::Error code;
        const char* type; // "" for none
        const char* name;
    } cases[] = {
        {Meshwerk::Error(0), "", ""},
        {Meshwerk::Error(1), "ReadError", "Unknown file"},
        {Meshwerk::Error(2), "WriteError", "Unknown file"},
        {Meshwerk::Error(3), "InvalidValueError", ""},
        {Meshwerk::Error(4), "InvalidValueError", ""},
        {Meshwerk::Error(5), "CancellationError", ""},
        {Meshwerk::Error(6), "OutOfMemoryError", ""},
        {Meshwerk::Error(7), "UnexpectedError", ""},
        {Meshwerk::Error(-2), "UnexpectedError", ""},
    };
    for (const auto& c : cases) {
        auto error = Yx::meshwerkErrorToError(c.code);
        // An empty type marks the success row. The continue matters because a null error must not
        // reach the toJson call below.
        if (!*c.type) {
            EXPECT_FALSE(error);
            continue;
        }
        // An assertion that ends the test, since the next line dereferences the error.
        ASSERT_TRUE(error) << int(c.code);
        const Json::Value json = error->toJson();
        EXPECT_EQ(json["Type"], c.type) << int(c.code);
        // The default "" lets a row without a name pass whether the member is absent or holds an
        // empty string.
        EXPECT_EQ(json.get("Name", "").asString(), c.name) << int(c.code);
        EXPECT_FALSE(json.isMember("Cause"));
    }
    // Code 99 must be the very same error as code 7, with one Id, and not merely share its type.
    auto a = Yx::meshwerkErrorToError(Meshwerk::Error(7))->toJson();
    auto b = Yx::meshwerkErrorToError(Meshwerk::Error(99))->toJson();
    EXPECT_EQ(a["Id"], b["Id"]);
}

TEST(MeshServiceTables, ExpertRecordAndPresets)
{
    // Nothing is set on p, so this block pins the defaults of the parameters together with their
    // conversion.
    IMeshService::MeshingParameters p;
    auto e = MeshService::expertParams(p);
    EXPECT_FLOAT_EQ(e.normalRadiusFactor, 4.0f);
    EXPECT_EQ(e.threads, -1);
    EXPECT_EQ(e.maxDepth, 11);
    EXPECT_FLOAT_EQ(e.colorNeighbours, 1.0f);
    EXPECT_FALSE(e.linearFit);
    EXPECT_DOUBLE_EQ(e.densityFraction, 0.66);
    EXPECT_FALSE(e.orientByTangentPlanes);
    EXPECT_FALSE(e.usePreset);
    EXPECT_EQ(e.presetNeighbours, 10);
    EXPECT_DOUBLE_EQ(e.presetSpacing, 0.001);

    // The flag exchanges the two factors: the normal radius goes from 4 to 1 and the colour
    // neighbours from 1 to 4. It stays set for the rest of the test.
    p.swapExpertFactors = true;
    e = MeshService::expertParams(p);
    EXPECT_FLOAT_EQ(e.normalRadiusFactor, 1.0f);
    EXPECT_FLOAT_EQ(e.colorNeighbours, 4.0f);

    // Percent becomes a fraction held within 0 and 1: 66 gives 0.66, 150 gives 1.0 and -5 gives
    // 0.0. Only the first pair names its type, which fixes the element type for the others.
    for (auto [percent, fraction] : {std::pair{150, 1.0}, {-5, 0.0}, {0, 0.0}, {100, 1.0}, {66, 0.66}}) {
        p.percent = percent;
        EXPECT_DOUBLE_EQ(MeshService::expertParams(p).densityFraction, fraction) << percent;
    }
    // Presets 1 to 5 switch the preset on. Numbers on either side of that range, such as 0, 6 and
    // -1, leave it off and fall back to the default 10 neighbours and 0.001 spacing.
    struct Row {
        int preset;
        bool on;
        int neighbours;
        double spacing;
    } rows[] = {{1, true, 10, 0.01}, {2, true, 20, 0.01}, {3, true, 40, 0.01}, {4, true, 50, 0.005},
                {5, true, 60, 0.001}, {0, false, 10, 0.001}, {6, false, 10, 0.001}, {-1, false, 10, 0.001}};
    for (const auto& r : rows) {
        p.preset = r.preset;
        e = MeshService::expertParams(p);
        EXPECT_EQ(e.usePreset, r.on) << r.preset;
        EXPECT_EQ(e.presetNeighbours, r.neighbours) << r.preset;
        EXPECT_DOUBLE_EQ(e.presetSpacing, r.spacing) << r.preset;
    }
}

// Fills the matrix row by row: index 13 goes to m[3][1]. The translation of the cases below
// therefore sits in the last row.
RV_1_1::Mat4d<double> fromFlat(std::array<double, 16> f)
{
    RV_1_1::Mat4d<double> m;
    for (int i = 0; i < 16; ++i)
        m.m[i / 4][i % 4] = f[size_t(i)];
    return m;
}

// With the translation t in the last row, the inverse has the transposed rotation and the
// translation -t times that transpose. In the third case (1, 0, 0) times the transpose is (0, -1,
// 0), so the result is (0, 1, 0).
TEST(MeshServiceTables, RigidInverse)
{
    struct Case {
        std::array<double, 16> in, out;
    } cases[] = {
        // identity
        {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        // a pure translation
        {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, -3, 4, 1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -2, 3, -4, 1}},
        // 90 degrees about z with the translation (1, 0, 0): -90 degrees and (0, 1, 0)
        {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}, {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        auto m = fromFlat(c.in);
        // Checked before the call below, which overwrites m with its inverse.
        EXPECT_TRUE(Yx::isRigidTransform(m));
        Yx::invertRigidTransform(m);
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(m.m[i / 4][i % 4], c.out[size_t(i)], 1e-12) << i;
    }
    // A uniform scale of 2: the rows are perpendicular but not of length 1.
    EXPECT_FALSE(Yx::isRigidTransform(fromFlat({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1})));
    // A shear: the second row has a dot product of 0.3 with the first.
    EXPECT_FALSE(Yx::isRigidTransform(fromFlat({1, 0, 0, 0, 0.3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})));
    // A mirror image: the rows are perpendicular and of length 1, so only the determinant of -1
    // tells it from a rotation.
    EXPECT_FALSE(Yx::isRigidTransform(fromFlat({-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})));
}

} // namespace
