/*
 * Tests three host services through their public calls: parsing of colours for scan maps, a
 * registry of HTML windows and the scan-data directory recorded for each project. The service
 * calls that can fail return an error pointer, null on success, and hand results back through
 * reference parameters. The tests therefore check the error's class and the name it carries, and
 * also that a refused call left the output or the stored state alone. Window settings pass through
 * JSON in both directions, and members that are not set stay out of the result.
 */
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "Host/model/Models.h"
#include "Host/services/HtmlWindowService.h"
#include "Host/services/ScanDataRepositoryService.h"
#include "Host/services/TiledScanMapService.h"

namespace {

using Yx::ErrorPtr;
using Color = RV_1_1::Color4d<unsigned char>;

// The name carried by a named error, or "" when the error is of another class.
template <class E>
std::string nameOf(const ErrorPtr& error)
{
    // A null error and one of another class both give the marker text. It has to differ from "",
    // because an empty colour text yields an error whose name is really empty.
    auto* named = dynamic_cast<const E*>(error.get());
    return named ? named->getName() : std::string("<not this class>");
}

Json::Value parseJson(const std::string& text)
{
    Json::Value json;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // A parse failure marks the test as failed but does not stop it; the caller then goes on with
    // whatever value was read.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &errors)) << text;
    return json;
}

TEST(TiledScanMapColorTest, ColorFromString)
{
    Yx::TiledScanMapService service;
    struct Case {
        const char* text;
        bool ok;
        Color expected; // blue, green, red, alpha
    };
    // Text is "#" with six or eight hex digits in the order red, green, blue, alpha, while the
    // colour stores blue first. So "#12345678" gives blue 0x56, green 0x34, red 0x12 and alpha
    // 0x78. Without alpha digits the colour is opaque, 255.
    const Case cases[] = {
        {"#ff0000", true, {0, 0, 255, 255}},
        {"#00FF7f", true, {127, 255, 0, 255}},
        {"#12345678", true, {0x56, 0x34, 0x12, 0x78}},
        {"#000000", true, {0, 0, 0, 255}},
        {"ff0000", false, {}},
        {"#ff000", false, {}},
        {"#ff00000", false, {}},
        {"#gg0000", false, {}},
        {"#ff 000", false, {}},
        {"", false, {}},
        {"#", false, {}},
    };
    for (const Case& c : cases) {
        // Recognisable start values, so that a failed call that wrote part of its result would
        // show.
        Color color{1, 2, 3, 4};
        ErrorPtr error = service.colorFromString(c.text, color);
        if (c.ok) {
            EXPECT_EQ(error, nullptr) << c.text;
            EXPECT_EQ(color, c.expected) << c.text;
        } else {
            EXPECT_EQ(nameOf<Yx::InvalidValueError>(error), c.text);
            EXPECT_EQ(color, Color(1, 2, 3, 4)) << c.text;
        }
    }

    Color color;
    // 0.5 x 255 = 127.5 is rounded up to 128, and alpha is set to 255.
    ASSERT_EQ(service.getBGRAFromNormalizedRGB({1.0f, 0.5f, 0.0f}, color), nullptr);
    EXPECT_EQ(color, Color(0, 128, 255, 255));
}

// ---- HTML windows ----

using Settings = Yx::IHtmlWindowService::WindowSettings;

// Fails the test if a member is refused, so callers should pass only valid settings.
Settings settingsFrom(const char* text)
{
    Json::Value json = parseJson(text);
    Settings s;
    EXPECT_TRUE(s.fromJson(json)) << text;
    return s;
}

TEST(HtmlWindowServiceTest, CreateGetSetRaiseListClose)
{
    Yx::HtmlWindowService service;
    EXPECT_TRUE(service.getAllWindows().empty());

    Yx::Uuid first, second;
    ASSERT_EQ(service.createWindow(Settings(), first), nullptr);
    // Only the client width is given; the outer width follows from it as 400 plus a border of 1 on
    // each side, 402.
    ASSERT_EQ(service.createWindow(settingsFrom(R"({"clientWidth": 400, "caption": "Tools"})"), second), nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(service.isWindowUuidValid(first));

    // Defaults, with the client area inside the frame.
    Settings s;
    ASSERT_EQ(service.getWindowSettings(first, s), nullptr);
    EXPECT_EQ(s.uuid, first);
    EXPECT_EQ(s.width, 800);
    // The frame takes 1 on the left, right and bottom and 31 at the top. From the default 800 x
    // 600 that leaves 800 - 2 = 798 by 600 - 31 - 1 = 568.
    EXPECT_EQ(s.clientX, *s.x + 1);
    EXPECT_EQ(s.clientY, *s.y + 31);
    EXPECT_EQ(s.clientWidth, 798);
    EXPECT_EQ(s.clientHeight, 568);
    ASSERT_EQ(service.getWindowSettings(second, s), nullptr);
    EXPECT_EQ(s.width, 402);
    EXPECT_EQ(s.caption, "Tools");

    // Topmost first; raising the first window puts it on top.
    EXPECT_EQ(service.getAllWindows(), (std::vector<Yx::Uuid>{second, first}));
    ASSERT_EQ(service.bringWindowToTop(first), nullptr);
    EXPECT_EQ(service.getAllWindows(), (std::vector<Yx::Uuid>{first, second}));

    // A change applies only what it names; the identifier stays the window's.
    Settings change = settingsFrom(R"({"width": 500, "decorations": false, "opacity": 0.5})");
    // Names the other window on purpose: the identifier passed to the call decides, and the one
    // inside the settings must be ignored.
    change.uuid = second;
    ASSERT_EQ(service.setWindowSettings(first, change), nullptr);
    ASSERT_EQ(service.getWindowSettings(first, s), nullptr);
    EXPECT_EQ(s.uuid, first);
    EXPECT_EQ(s.width, 500);
    EXPECT_EQ(s.height, 600);
    // Without decorations there is no frame, so the client area equals the window: same width,
    // same left edge.
    EXPECT_EQ(s.clientWidth, 500);
    EXPECT_EQ(s.clientX, s.x);
    EXPECT_EQ(s.opacity, 0.5);

    // Values out of range are refused and change nothing.
    Settings bad;
    bad.opacity = 1.5;
    bad.width = 10;
    // The width of 10 is given along with the bad opacity. That it stays 500 below shows that a
    // refused change is not applied in part.
    EXPECT_EQ(nameOf<Yx::InvalidValueError>(service.setWindowSettings(first, bad)), "opacity");
    ASSERT_EQ(service.getWindowSettings(first, s), nullptr);
    EXPECT_EQ(s.width, 500);

    ASSERT_EQ(service.closeWindow(first), nullptr);
    EXPECT_FALSE(service.isWindowUuidValid(first));
    EXPECT_EQ(service.getAllWindows(), (std::vector<Yx::Uuid>{second}));
    // Once closed, the identifier is unknown to each of these calls, and the error names it.
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.closeWindow(first)), first.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getWindowSettings(first, s)), first.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.setWindowSettings(first, Settings())), first.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.bringWindowToTop(first)), first.str());

    ASSERT_EQ(service.closeAllWindows(), nullptr);
    EXPECT_TRUE(service.getAllWindows().empty());
}

TEST(HtmlWindowServiceTest, RequestedIdentifierAndPreloadedWindow)
{
    Yx::HtmlWindowService service;
    const Yx::Uuid wanted = Yx::Uuid::generate();
    Settings s;
    s.uuid = wanted;
    Yx::Uuid created;
    ASSERT_EQ(service.createWindow(s, created), nullptr);
    EXPECT_EQ(created, wanted);
    // The settings still carry the identifier of the window just created, so a second creation is
    // refused instead of replacing that window.
    EXPECT_EQ(nameOf<Yx::DuplicateIdentifierError>(service.createWindow(s, created)), wanted.str());

    ASSERT_EQ(service.preloadWindow(), nullptr);
    EXPECT_TRUE(service.hasPreloadedWindow());
    // The preloaded window is not listed until a creation uses it up. The next createWindow clears
    // the preload and raises the count to 2.
    EXPECT_EQ(service.getAllWindows().size(), 1u);
    ASSERT_EQ(service.createWindow(Settings(), created), nullptr);
    EXPECT_FALSE(service.hasPreloadedWindow());
    EXPECT_EQ(service.getAllWindows().size(), 2u);
}

TEST(WindowSettingsTest, JsonRoundTrip)
{
    const char* text = R"({
        "uuid": "0f8fad5b-d9cb-469f-a165-70867728950e", "x": -20, "y": 40, "width": 640, "height": 480,
        "clientX": -19, "clientY": 71, "clientWidth": 638, "clientHeight": 448, "url": "https://127.0.0.1/a.html",
        "caption": "Panel", "captionFromHtml": false, "decorations": true, "visible": false, "opacity": 0.25,
        "referenceWindow": "ViewsClient", "magnetic": false, "resizable": true, "name": "main", "class": "tool"})";
    Json::Value json = parseJson(text);
    Settings s;
    ASSERT_TRUE(s.fromJson(json));
    // Comparing the whole objects catches a member that is lost, added or changed on the way.
    EXPECT_EQ(s.toJson(), json);

    Settings again;
    ASSERT_TRUE(again.fromJson(s.toJson()));
    EXPECT_EQ(again.toJson(), json);

    // null reference window; clear forgets everything.
    Settings none = settingsFrom(R"({"referenceWindow": null, "x": 10.6})");
    EXPECT_EQ(none.referenceWindow, Settings::ReferenceWindow::None);
    // Fractional positions are rounded to the nearest integer, 10.6 to 11.
    EXPECT_EQ(none.x, 11);
    EXPECT_TRUE(none.toJson()["referenceWindow"].isNull());
    // Indexing a member that does not exist also gives null in JsonCpp, so only this check proves
    // that the null was written. None is a set value, unlike a reference window that was never
    // given.
    EXPECT_TRUE(none.toJson().isMember("referenceWindow"));
    none.clear();
    EXPECT_EQ(none.toJson(), Json::Value(Json::objectValue));

    // Wrong members are skipped and reported; the good ones are kept.
    Json::Value onlyX(Json::objectValue);
    onlyX["x"] = 3;
    // Each text pairs one bad member, by range, name or type, with a good x. The call must return
    // false and still keep x, so false does not mean that the settings are untouched.
    for (const char* badText : {R"({"opacity": 1.5, "x": 3})", R"({"width": -1, "x": 3})",
                                R"({"referenceWindow": "Desktop", "x": 3})", R"({"uuid": "nope", "x": 3})",
                                R"({"visible": 1, "x": 3})", R"({"caption": 7, "x": 3})"}) {
        Json::Value bad = parseJson(badText);
        Settings t;
        EXPECT_FALSE(t.fromJson(bad)) << badText;
        EXPECT_EQ(t.toJson(), onlyX) << badText;
    }
    Settings t;
    EXPECT_FALSE(t.fromJson(Json::Value(Json::arrayValue)));
    // A JSON null counts as no settings and is accepted, whereas the array above is refused.
    EXPECT_TRUE(t.fromJson(Json::Value()));
}

// ---- scan-data repositories ----

TEST(ScanDataRepositoryServiceTest, DirectoryPerProject)
{
    Yx::ScanDataRepositoryService service;
    const auto dir = std::filesystem::temp_directory_path() / ("repo-" + Yx::Uuid::generate().str());
    std::filesystem::create_directories(dir);
    const Yx::Uuid project = Yx::Uuid::generate();
    const RV_1_1::String text = RV_1_1::String::fromUTF8(dir.string());

    // The directory is on disk but not recorded yet. Both are needed for a repository to exist, as
    // the check after the removal below shows from the other side.
    EXPECT_FALSE(service.repositoryExists(text));
    // The added "/./" must be normalised away, or the same directory would not be recognised under
    // its plain spelling.
    ASSERT_EQ(service.setRepositoryDirectory(project, RV_1_1::String::fromUTF8(dir.string() + "/./")), nullptr);
    RV_1_1::String got;
    ASSERT_EQ(service.getRepositoryDirectory(project, got), nullptr);
    EXPECT_EQ(got.stringUTF8(), dir.string());
    EXPECT_TRUE(service.repositoryExists(text));
    EXPECT_TRUE(service.repositoryExists(RV_1_1::String::fromUTF8(dir.string() + "/")));
    EXPECT_FALSE(service.repositoryExists(L"relative/dir"));

    EXPECT_NE(dynamic_cast<Yx::InvalidValueError*>(service.setRepositoryDirectory(project, L"relative").get()),
              nullptr);
    // A default-constructed identifier names no project and is refused even with a valid
    // directory.
    EXPECT_NE(dynamic_cast<Yx::InvalidValueError*>(service.setRepositoryDirectory(Yx::Uuid(), text).get()), nullptr);

    std::filesystem::remove(dir);
    EXPECT_FALSE(service.repositoryExists(text)); // recorded, but gone from disk

    // Removing drops the record and works although the directory is already gone. A second removal
    // finds nothing and reports the project as unknown.
    ASSERT_EQ(service.removeRepository(project), nullptr);
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getRepositoryDirectory(project, got)), project.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.removeRepository(project)), project.str());
}

} // namespace
