#pragma once

// The compute-node work directory, shared by the host and the worker
// program. Layout (all below <project>/Processing/<one component per run>/):
//   work.json            the job: {"MetaData", "Objects", "Settings",
//                        "SourcePath", "TargetDir"} (styled JSON, UTF-8)
//   objects.attr         the scan object (see writeObject)
//   ProcessError.log     written by the worker on failure: one JSON error value
//   LogFiles/PreProcessScans.txt   the worker's processing log
//   Result/Processed.rvproj        the processed scan as a small project:
//                        same uuid, its new targets as children, its point
//                        file in Result/Scans/
//   Revisions/<uuid>.qcl the scan's spatial point cloud file, when asked for
// The worker writes only below TargetDir and never touches SourcePath.

#include <filesystem>
#include <string>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Host/model/ProjectObjects.h"
#include "Zeduvo/Errors.h"

namespace Yx::WorkDirectory {

inline const std::string PROCESSING_DIR = "Processing";
inline const std::string LOG_FILES_DIR = "LogFiles";
inline const std::string WORK_FILE = "work.json";
inline const std::string OBJECTS_FILE = "objects.attr";
inline const std::string ERROR_FILE = "ProcessError.log";
inline const std::string PROCESSING_LOG = "PreProcessScans.txt";
inline const std::string RESULT_DIR = "Result";
inline const std::string RESULT_PROJECT = "Processed";
inline const std::string SPATIAL_DIR = "Revisions";

// `name` made safe to be part of one file name: letters, digits, '-', '_'
// and '.' stay, everything else becomes '_'; leading dots become '_' (so
// "." and ".." are no names); at most 48 bytes; never empty.
std::string safeName(const std::string& name);
// One path component for a scan: its safe name for reading and its uuid,
// so two scans of the same name never share it.
std::string componentFor(const Uuid& uuid, const std::string& name);
// Whether `path` lies strictly below `base` once both are made absolute and
// normal (links of the existing part resolved).
bool liesBelow(const std::filesystem::path& base, const std::filesystem::path& path);

struct Work {
    Json::Value settings{Json::objectValue};
    std::filesystem::path targetDir;
    std::filesystem::path sourcePath;
    std::filesystem::path objects;
    std::string metaData;
};
ErrorPtr writeWork(const std::filesystem::path& file, const Work& work);
// A ReadError for a file that cannot be read or lacks a member of its kind.
ErrorPtr readWork(const std::filesystem::path& file, Work& work);

// The scan object, versioned: {"Format": "KavenObject", "Version": 1,
// "Object": {"Class", "Uuid", "Name", "Transformation", "GridWidth",
// "GridHeight", "PointCount", "HasColor", "ScanResolution", "Children": [targets]}}. The
// scan's point file is not part of it (work.json names it).
ErrorPtr writeObject(const std::filesystem::path& file, const PtSetObject& scan);
// A newer version, another format or a broken file give a ReadError.
ErrorPtr readObject(const std::filesystem::path& file, RV_1_1::SmartPtr<PtSetObject>& scan);

// Where the worker writes the processed scan's point file.
std::filesystem::path resultPointFile(const std::filesystem::path& targetDir, const Uuid& scan);
// Writes the processed scan as the result project below targetDir, naming
// its point file at resultPointFile (written before); the entry file's path
// in `entryFile`.
ErrorPtr writeResult(const std::filesystem::path& targetDir, PtSetObject& scan, std::filesystem::path& entryFile);
// Writes the worker's error file: the error's JSON.
ErrorPtr writeError(const std::filesystem::path& targetDir, const IError& error);

} // namespace Yx::WorkDirectory
