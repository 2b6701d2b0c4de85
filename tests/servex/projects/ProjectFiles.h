#pragma once

// Real projects on disk for the route tests, written through the host's
// own project store and formats.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include "Host/base/FileSystem.h"
#include "Host/base/Uuid.h"
#include "Host/engines/PointFile.h"
#include "Host/project/ProjectFormats.h"
#include "Host/project/ProjectInfo.h"

namespace projecttest {

namespace fs = std::filesystem;

inline const std::string& nameKey() { return Yx::ProjectInfo::PARAM_NAME; }
inline const std::string& descriptionKey() { return Yx::RvprojProjectInfo::PARAM_DESCRIPTION; }
inline const std::string& positionKey() { return Yx::RvprojProjectInfo::PARAM_POSITION; }

inline std::string entryName(const Json::Value& info) { return info[Yx::ProjectInfo::PARAM_NAME].asString(); }
inline std::string entryPath(const Json::Value& info) { return info[Yx::ProjectInfo::PARAM_PATH].asString(); }
inline std::string entryUuid(const Json::Value& info) { return info[Yx::ProjectInfo::PARAM_UUID].asString(); }

inline Yx::Uuid parseUuid(const std::string& text)
{
    Yx::Uuid uuid; // "" stays nil
    uuid.fromStr(text);
    return uuid;
}

inline fs::path entryFile(const fs::path& dir, const std::string& name) { return dir / (name + ".rvproj"); }

// The point files of a project directory's scan folder.
inline std::vector<fs::path> scanFiles(const fs::path& dir)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "Scans", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".ply")
            files.push_back(it->path());
    return files;
}

// A raw scan project: its marker file and `scans` small point files.
inline void makeRawProject(const fs::path& dir, int scans = 1, const Yx::Uuid& uuid = Yx::Uuid())
{
    fs::create_directories(dir);
    Json::Value marker(Json::objectValue);
    marker["Name"] = dir.filename().string();
    marker["Uuid"] = uuid.isNil() ? "" : uuid.str();
    marker["Scans"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < scans; ++i) {
        Yx::ScanPoints points;
        points.width = 2;
        points.height = 2;
        for (int p = 0; p < 4; ++p)
            points.points.push_back({float(p), float(i), 1.0f, 0.5f, 0, 0, 0});
        const std::string file = "scan" + std::to_string(i) + ".ply";
        ASSERT_EQ(Yx::PointFile::write(dir / file, points), nullptr);
        Json::Value scan;
        scan["Name"] = "Scan " + std::to_string(i);
        scan["File"] = file;
        scan["Width"] = 2;
        scan["Height"] = 2;
        marker["Scans"].append(scan);
    }
    std::ofstream(dir / Yx::ProjectFormat_Raw::MARKER_FILE) << Json::StyledWriter().write(marker);
}

// The search reply's element for a raw project, as a client would send it back.
inline Json::Value rawSourceJson(const fs::path& dir)
{
    Json::Value source;
    source[Yx::ProjectInfo::PARAM_NAME] = dir.filename().string();
    source[Yx::ProjectInfo::PARAM_PATH] = dir.string();
    source[Yx::ProjectInfo::PARAM_UUID] = "";
    source[Yx::ProjectInfo::PARAM_FORMAT_TYPE] = Yx::ProjectFormat_Raw::FORMAT_TYPE;
    return source;
}

// A project-file project `name` in `dir` (created), with `scans` scans
// copied in from a raw project; its uuid.
inline Yx::Uuid makeProject(const fs::path& dir, const std::string& name, int scans = 0)
{
    fs::create_directories(dir);
    const Yx::Uuid uuid = Yx::Uuid::generate();
    auto directory = RV_1_1::Directory::fromUTF8(dir.string());
    EXPECT_EQ(Yx::ProjectFormat_Rvproj::createProject(*directory, name, uuid), nullptr);
    if (scans > 0) {
        const fs::path raw = dir.parent_path() / (dir.filename().string() + "-raw-source");
        makeRawProject(raw, scans);
        const Yx::ProjectInfo source(Yx::ProjectFormat_Raw::FORMAT_TYPE, raw.filename().string(), raw.string(),
                                     Yx::Uuid());
        const Yx::RvprojProjectInfo target(name, dir.string(), uuid);
        EXPECT_EQ(Yx::ProjectFormat_Raw().importProject(source, target, nullptr), nullptr);
        fs::remove_all(raw);
    }
    return uuid;
}

} // namespace projecttest
