#pragma once

// The entry file of a project-file project, in memory. Its JSON:
// {
//   "FormatVersion": "1.0",                 major.minor
//   "Uuid": text, "Name": text, "Description": text,
//   "Position": [longitude, latitude(, height)] or [],
//   "Objects": {"Type": "RootObject", "Uuid", "Name", "Attributes": {...},
//               "Children": [ ...nodes of the same shape... ]},
//   "Scans": [{"Uuid", "PointFile": "Scans/<uuid>.ply",
//              "Transformation": [16 numbers, row-major],
//              "GridWidth", "GridHeight", "PointCount", "HasColor",
//              "ScanResolution" (optional)}],
//   "Revisions": [{"Number", "Message", "Author", "Time"}]
// }
// Keys this version does not know (written by a newer minor version) are
// kept, at every level, and written back on save. Node types this version
// does not know are kept as plain objects with their whole JSON.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Host/base/JsonFile.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Host/model/ProjectObjects.h"
#include "Zeduvo/Errors.h"

namespace Yx {

struct Revision {
    int32_t number = 0;
    std::string message;
    std::string author;
    std::string time; // UTC, ISO 8601
    Json::Value extra;
};

class ProjectDocument {
public:
    static constexpr int FORMAT_MAJOR = 1;
    static constexpr int FORMAT_MINOR = 0;
    static const std::string ENTRY_FILE_EXTENSION; // ".rvproj"

    // A new empty project: a root with a scan manager.
    ProjectDocument(std::string name, Uuid uuid);

    // What an entry file may hold: its size, its count of JSON values and
    // their nesting (which leaves room for a tree of Object::MAX_TREE_DEPTH
    // levels). A file beyond them is refused before it is parsed, and a save
    // that would write one fails instead.
    static const JsonFileLimits& entryFileLimits();

    // Reads and checks an entry file. A file that cannot be read, is not
    // JSON (also truncated), is not an entry file, passes the limits above,
    // or has a newer major version gives a ReadError naming the file;
    // nothing is changed.
    static std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> read(const std::filesystem::path& entryFile);
    // Reads only what a search needs (name, uuid, description, position):
    // the whole text is checked as by read, but only those members are parsed.
    static std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> readHeader(const std::filesystem::path& entryFile);

    // Writes the entry file safely (temporary file in the same directory,
    // renamed over the old one). Point files are written by the caller.
    // A WriteError naming the file on failure; the old file is then unchanged.
    ErrorPtr write(const std::filesystem::path& entryFile) const;
    static ErrorPtr writeJson(const std::filesystem::path& entryFile, const Json::Value& json);
    Json::Value toJson() const;

    // Whether the file was written by a newer minor version of the format.
    bool isNewerMinorVersion() const { return major_ == FORMAT_MAJOR && minor_ > FORMAT_MINOR; }

    // The project's directory (the entry file's directory); scans' point
    // files are resolved against it.
    std::filesystem::path directory;
    Uuid uuid;
    std::string name;
    std::string description;
    std::vector<double> position;
    RV_1_1::SmartPtr<RootObject> root;
    std::vector<Revision> revisions;

    // The scan manager of the tree, created when missing.
    RV_1_1::SmartPtr<ScanManager> scanManager();
    int32_t lastRevision() const { return revisions.empty() ? 0 : revisions.back().number; }
    void appendRevision(const std::string& message, const std::string& author);

    // The files an entry file's JSON names (point, image and mesh files), as
    // paths relative to the project directory; names that leave it are left out.
    static std::set<std::filesystem::path> filesNamedBy(const Json::Value& json);

    // How a copy from another document places one of its objects: the copy's
    // uuid and, for an object with a file, the copy's file relative to this
    // document's directory.
    struct CopiedObject {
        Uuid uuid;
        std::filesystem::path file;
    };
    // A copy of `object`, a node of `source`'s tree, with its subtree, made
    // for this document (not yet added to its tree): each object keeps its
    // class, name, transformation, point information and the keys this
    // version does not know, and takes its uuid and file from `copies` (keyed
    // by its uuid in `source`; an object not there gets a fresh uuid and no file).
    RV_1_1::SmartPtr<Object> copyOf(const ProjectDocument& source, const Object& object,
                                    const std::map<Uuid, CopiedObject>& copies);

    // The relative path of a scan's point file in a project directory.
    static std::filesystem::path scanFileName(const Uuid& scan);
    // Whether `name` can name a project: a file name that stays one with the
    // entry file's extension (see FileSystemItem::isValidFileName).
    static bool isValidProjectName(const std::string& name);
    // The entry file of a project called `name` in `directory`.
    static std::filesystem::path entryFileFor(const std::filesystem::path& directory, const std::string& name);

private:
    ProjectDocument() = default;
    static std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> parse(const std::filesystem::path& entryFile,
                                                                       bool withTree);
    static std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> parseText(const std::filesystem::path& entryFile,
                                                                           const std::string& text, bool withTree);

    int major_ = FORMAT_MAJOR;
    int minor_ = FORMAT_MINOR;
    Json::Value extra_;                          // unknown top-level keys
    std::map<Uuid, Json::Value> nodeExtra_;      // unknown keys of tree nodes
    std::map<Uuid, Json::Value> scanExtra_;      // unknown keys of scan entries
    std::vector<Json::Value> orphanScans_;       // scan entries without a node, kept as they were
};

} // namespace Yx
