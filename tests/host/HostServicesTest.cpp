#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Host/model/Models.h"
#include "Host/services/HtmlWindowService.h"
#include "Host/services/ScanDataRepositoryService.h"
#include "Host/services/TiledScanMapService.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Progress.h"

namespace {

using Yx::ErrorPtr;
using Color = RV_1_1::Color4d<unsigned char>;

// The name carried by a named error, or "" when the error is of another class.
template <class E>
std::string nameOf(const ErrorPtr& error)
{
    auto* named = dynamic_cast<const E*>(error.get());
    return named ? named->getName() : std::string("<not this class>");
}

Json::Value parseJson(const std::string& text)
{
    Json::Value json;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &errors)) << text;
    return json;
}

cv::Mat decodePng(const std::vector<unsigned char>& png)
{
    return cv::imdecode(png, cv::IMREAD_UNCHANGED);
}

class TiledScanMapTest : public ::testing::Test {
protected:
    // Two points: the map's extent is [-0.5, 4.5] x [-0.5, 3.5] with the 0.5 m
    // margin, a 5 m square at zoom 0, so one pixel of the top tile is 5/256 m.
    void SetUp() override
    {
        service.setScanPoints(id, {{0.0, 0.0}, {4.0, 3.0}});
        ASSERT_EQ(service.updateMapOfObject(id, nullptr, nullptr), nullptr);
    }

    cv::Mat tile(int x, int y, unsigned z, bool& inRange, bool& hasContent)
    {
        std::vector<unsigned char> png;
        ErrorPtr error = service.getTileOfMapAsPNG(id, x, y, z, png, inRange, hasContent, red, white);
        EXPECT_EQ(error, nullptr);
        return decodePng(png);
    }

    Yx::TiledScanMapService service;
    Yx::Uuid id = Yx::Uuid::generate();
    const Color red{0, 0, 255, 255};      // blue, green, red, alpha
    const Color white{255, 255, 255, 255};
    const cv::Vec4b redPixel{0, 0, 255, 255};
    const cv::Vec4b whitePixel{255, 255, 255, 255};
};

TEST_F(TiledScanMapTest, InfoDescribesTheExtentAndZoomRange)
{
    Yx::TiledScanMapInfo info;
    ASSERT_EQ(service.getTiledScanMapInfo(id, info), nullptr);
    EXPECT_EQ(info.tileSizeInPixel, 256u);
    EXPECT_DOUBLE_EQ(info.minXInMeter, -0.5);
    EXPECT_DOUBLE_EQ(info.minYInMeter, -0.5);
    EXPECT_DOUBLE_EQ(info.maxXInMeter, 4.5);
    EXPECT_DOUBLE_EQ(info.maxYInMeter, 3.5);
    EXPECT_DOUBLE_EQ(info.tileSizeInMeterMinZoomLevel, 5.0);
    EXPECT_EQ(info.minZoomLevel, 0u);
    // 5 m / 256 / 4 is the first pixel size under 5 mm.
    EXPECT_EQ(info.maxZoomLevel, 2u);
    EXPECT_FALSE(info.invalid);
}

TEST_F(TiledScanMapTest, InvalidateMarksTheMapUntilTheNextUpdate)
{
    RV_1_1::SmartPtr<Yx::Object> object(new Yx::Object(L"scan", id));
    ASSERT_EQ(service.invalidateMapOfObject(object), nullptr);
    Yx::TiledScanMapInfo info;
    ASSERT_EQ(service.getTiledScanMapInfo(id, info), nullptr);
    EXPECT_TRUE(info.invalid);
    ASSERT_EQ(service.updateMapOfScan(id), nullptr);
    ASSERT_EQ(service.getTiledScanMapInfo(id, info), nullptr);
    EXPECT_FALSE(info.invalid);

    RV_1_1::SmartPtr<Yx::Object> other(new Yx::Object(L"other"));
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.invalidateMapOfObject(other)), other->getUuid().str());
    EXPECT_EQ(nameOf<Yx::InvalidValueError>(service.invalidateMapOfObject(nullptr)), "object");
}

TEST_F(TiledScanMapTest, TilesArePngsWithThePointsWhereTheyLie)
{
    bool inRange = false, hasContent = false;
    cv::Mat top = tile(0, 0, 0, inRange, hasContent);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.cols, 256);
    EXPECT_EQ(top.rows, 256);
    EXPECT_EQ(top.channels(), 4);
    EXPECT_TRUE(inRange);
    EXPECT_TRUE(hasContent);
    // (0, 0) lies 0.5 m right of the left edge and 3.5 m below the top edge:
    // column 25.6, row 179.2 at 51.2 pixels per metre; (4, 3) at 230.4, 25.6.
    EXPECT_EQ(top.at<cv::Vec4b>(179, 25), redPixel);
    EXPECT_EQ(top.at<cv::Vec4b>(25, 230), redPixel);
    EXPECT_EQ(top.at<cv::Vec4b>(128, 128), whitePixel);

    // Zoom 1: tile (1, 0) starts 2 m east; (4, 3) at column 204.8, row 51.2.
    cv::Mat east = tile(1, 0, 1, inRange, hasContent);
    EXPECT_TRUE(hasContent);
    EXPECT_EQ(east.at<cv::Vec4b>(51, 204), redPixel);
    EXPECT_EQ(east.at<cv::Vec4b>(51, 20), whitePixel);

    // A tile of the map without points, and tiles outside the map.
    cv::Mat empty = tile(1, 1, 1, inRange, hasContent);
    EXPECT_TRUE(inRange);
    EXPECT_FALSE(hasContent);
    EXPECT_EQ(cv::countNonZero(empty.reshape(1) != 255), 0);
    for (auto [x, y, z] : {std::tuple{2, 0, 1u}, {0, -1, 0u}, {0, 0, 3u}}) {
        cv::Mat outside = tile(x, y, z, inRange, hasContent);
        EXPECT_FALSE(inRange) << x << "," << y << "," << z;
        EXPECT_FALSE(hasContent);
        EXPECT_EQ(outside.cols, 256);
    }
}

TEST_F(TiledScanMapTest, UnknownMapsGiveUnknownResourceErrorsNamingTheUuid)
{
    const Yx::Uuid other = Yx::Uuid::generate();
    std::vector<unsigned char> png;
    bool a = false, b = false;
    Yx::TiledScanMapInfo info;
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getTileOfMapAsPNG(other, 0, 0, 0, png, a, b, red, white)),
              other.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getTiledScanMapInfo(other, info)), other.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.deleteMapOfObject(other, nullptr, nullptr)), other.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.exportMapOfObject(other, L"/tmp/x.png", nullptr, nullptr)),
              other.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.updateMapOfObject(Yx::Uuid(), nullptr, nullptr)),
              Yx::Uuid().str());

    // Deleting removes the map.
    ASSERT_EQ(service.deleteMapOfObject(id, nullptr, nullptr), nullptr);
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getTiledScanMapInfo(id, info)), id.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.deleteMapOfScan(id)), id.str());
}

TEST_F(TiledScanMapTest, UpdateReportsProgressAndHonoursCancel)
{
    const Yx::Uuid big = Yx::Uuid::generate();
    std::vector<RV_1_1::SVec2d<double>> points;
    for (int i = 0; i < 200000; ++i)
        points.push_back({double(i % 1000) * 0.01, double(i / 1000) * 0.01});
    service.setScanPoints(big, points);

    std::vector<double> values;
    auto progress = std::make_shared<Progress>([&values](double v) { values.push_back(v); });
    ASSERT_EQ(service.updateMapOfObject(big, progress, nullptr), nullptr);
    ASSERT_GE(values.size(), 3u);
    EXPECT_DOUBLE_EQ(values.front(), 0.0);
    EXPECT_DOUBLE_EQ(values.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));

    // Canceled part-way through the points: an error, and the earlier map is kept.
    Yx::TiledScanMapInfo before;
    ASSERT_EQ(service.getTiledScanMapInfo(big, before), nullptr);
    points.push_back({500.0, 500.0});
    service.setScanPoints(big, points);
    std::atomic<int> asked{0};
    auto cancel = std::make_shared<Yx::CancelInfo>([&asked] { return ++asked > 2; });
    ErrorPtr error = service.updateMapOfObject(big, nullptr, cancel);
    EXPECT_NE(dynamic_cast<Yx::CancellationError*>(error.get()), nullptr);
    EXPECT_GT(asked.load(), 2);
    Yx::TiledScanMapInfo after;
    ASSERT_EQ(service.getTiledScanMapInfo(big, after), nullptr);
    EXPECT_DOUBLE_EQ(after.maxXInMeter, before.maxXInMeter);

    // A delete canceled beforehand keeps the map too.
    auto canceled = std::make_shared<Yx::CancelInfo>([] { return true; });
    error = service.deleteMapOfObject(big, nullptr, canceled);
    EXPECT_NE(dynamic_cast<Yx::CancellationError*>(error.get()), nullptr);
    EXPECT_EQ(service.getTiledScanMapInfo(big, after), nullptr);
}

TEST_F(TiledScanMapTest, ExportWritesOnePngOfTheWholeMap)
{
    const auto path = std::filesystem::temp_directory_path() / ("map-" + id.str() + ".png");
    std::vector<double> values;
    auto progress = std::make_shared<Progress>([&values](double v) { values.push_back(v); });
    ASSERT_EQ(service.exportMapOfObject(id, RV_1_1::String::fromUTF8(path.string()), progress, nullptr), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    cv::Mat image = decodePng(bytes);
    // Level 2, the deepest, has tiles of 1.25 m: the extent, 5 m wide and
    // 4 m high, takes 4 columns and 4 rows (3.2 rounded up).
    EXPECT_EQ(image.cols, 4 * 256);
    EXPECT_EQ(image.rows, 4 * 256);
    EXPECT_DOUBLE_EQ(values.back(), 100.0);

    EXPECT_NE(dynamic_cast<Yx::WriteError*>(
                  service.exportMapOfObject(id, L"/nonexistent-dir/x/map.png", nullptr, nullptr).get()),
              nullptr);
}

TEST(TiledScanMapColorTest, ColorFromString)
{
    Yx::TiledScanMapService service;
    struct Case {
        const char* text;
        bool ok;
        Color expected; // blue, green, red, alpha
    };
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
    ASSERT_EQ(service.getBGRAFromNormalizedRGB({1.0f, 0.5f, 0.0f}, color), nullptr);
    EXPECT_EQ(color, Color(0, 128, 255, 255));
}

// ---- HTML windows ----

using Settings = Yx::IHtmlWindowService::WindowSettings;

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
    ASSERT_EQ(service.createWindow(settingsFrom(R"({"clientWidth": 400, "caption": "Tools"})"), second), nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(service.isWindowUuidValid(first));

    // Defaults, with the client area inside the frame.
    Settings s;
    ASSERT_EQ(service.getWindowSettings(first, s), nullptr);
    EXPECT_EQ(s.uuid, first);
    EXPECT_EQ(s.width, 800);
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
    change.uuid = second;
    ASSERT_EQ(service.setWindowSettings(first, change), nullptr);
    ASSERT_EQ(service.getWindowSettings(first, s), nullptr);
    EXPECT_EQ(s.uuid, first);
    EXPECT_EQ(s.width, 500);
    EXPECT_EQ(s.height, 600);
    EXPECT_EQ(s.clientWidth, 500);
    EXPECT_EQ(s.clientX, s.x);
    EXPECT_EQ(s.opacity, 0.5);

    // Values out of range are refused and change nothing.
    Settings bad;
    bad.opacity = 1.5;
    bad.width = 10;
    EXPECT_EQ(nameOf<Yx::InvalidValueError>(service.setWindowSettings(first, bad)), "opacity");
    ASSERT_EQ(service.getWindowSettings(first, s), nullptr);
    EXPECT_EQ(s.width, 500);

    ASSERT_EQ(service.closeWindow(first), nullptr);
    EXPECT_FALSE(service.isWindowUuidValid(first));
    EXPECT_EQ(service.getAllWindows(), (std::vector<Yx::Uuid>{second}));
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
    EXPECT_EQ(nameOf<Yx::DuplicateIdentifierError>(service.createWindow(s, created)), wanted.str());

    ASSERT_EQ(service.preloadWindow(), nullptr);
    EXPECT_TRUE(service.hasPreloadedWindow());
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
    EXPECT_EQ(s.toJson(), json);

    Settings again;
    ASSERT_TRUE(again.fromJson(s.toJson()));
    EXPECT_EQ(again.toJson(), json);

    // null reference window; clear forgets everything.
    Settings none = settingsFrom(R"({"referenceWindow": null, "x": 10.6})");
    EXPECT_EQ(none.referenceWindow, Settings::ReferenceWindow::None);
    EXPECT_EQ(none.x, 11);
    EXPECT_TRUE(none.toJson()["referenceWindow"].isNull());
    EXPECT_TRUE(none.toJson().isMember("referenceWindow"));
    none.clear();
    EXPECT_EQ(none.toJson(), Json::Value(Json::objectValue));

    // Wrong members are skipped and reported; the good ones are kept.
    Json::Value onlyX(Json::objectValue);
    onlyX["x"] = 3;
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

    EXPECT_FALSE(service.repositoryExists(text));
    ASSERT_EQ(service.setRepositoryDirectory(project, RV_1_1::String::fromUTF8(dir.string() + "/./")), nullptr);
    RV_1_1::String got;
    ASSERT_EQ(service.getRepositoryDirectory(project, got), nullptr);
    EXPECT_EQ(got.stringUTF8(), dir.string());
    EXPECT_TRUE(service.repositoryExists(text));
    EXPECT_TRUE(service.repositoryExists(RV_1_1::String::fromUTF8(dir.string() + "/")));
    EXPECT_FALSE(service.repositoryExists(L"relative/dir"));

    EXPECT_NE(dynamic_cast<Yx::InvalidValueError*>(service.setRepositoryDirectory(project, L"relative").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Yx::InvalidValueError*>(service.setRepositoryDirectory(Yx::Uuid(), text).get()), nullptr);

    std::filesystem::remove(dir);
    EXPECT_FALSE(service.repositoryExists(text)); // recorded, but gone from disk

    ASSERT_EQ(service.removeRepository(project), nullptr);
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.getRepositoryDirectory(project, got)), project.str());
    EXPECT_EQ(nameOf<Yx::UnknownResourceError>(service.removeRepository(project)), project.str());
}

} // namespace
