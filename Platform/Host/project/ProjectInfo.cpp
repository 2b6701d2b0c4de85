/*
 * Describes projects in memory, converts the descriptions to and from JSON, and lets a
 * project-file project be read from and changed on disk. Format type 0 is held as
 * RvprojProjectInfo, which adds a description and a position; other types use the plain base
 * class. For type 0 the entry file is the source of truth: updateProject checks its arguments,
 * changes the document through ScanDataRepository, reports the entry file's paths to a
 * process-wide hook and then refills the object from disk.
 */
#include "Host/project/ProjectInfo.h"

#include <atomic>
#include <cmath>
#include <system_error>

#include "Host/project/ProjectDocument.h"
#include "Host/project/ProjectFormats.h"
#include "Host/project/ScanDataRepository.h"

namespace fs = std::filesystem;

namespace Yx {

const std::string ProjectInfo::PARAM_NAME = "Name";
const std::string ProjectInfo::PARAM_PATH = "Path";
const std::string ProjectInfo::PARAM_UUID = "Uuid";
const std::string ProjectInfo::PARAM_FORMAT_TYPE = "FormatType";
const std::string RvprojProjectInfo::PARAM_DESCRIPTION = "Description";
const std::string RvprojProjectInfo::PARAM_POSITION = "Position";

namespace {
// Shared by the whole process and atomic, so it can be set on one thread while updateProject runs
// on another. Null means nobody is listening.
std::atomic<RvprojProjectInfo::RenamedHook> renamedHook{nullptr};

// Falls back to the unchanged text when no Directory can be made from the path, so such paths
// still compare by plain string equality.
std::string normalPath(const std::string& path)
{
    auto dir = RV_1_1::Directory::fromUTF8(path);
    return dir ? dir->makeAbsolute()->fsPath().string() : path;
}
} // namespace

ProjectInfo::ProjectInfo(int type, std::string projectName, std::string projectPath, Uuid projectUuid)
    : formatType(type), name(std::move(projectName)), path(std::move(projectPath)), uuid(projectUuid)
{
}

ProjectInfo::~ProjectInfo() = default;

bool ProjectInfo::toJson(Json::Value& json) const
{
    // A null value turns into an object on the first keyed write, but jsoncpp refuses keyed access
    // on arrays, numbers or strings, so those are turned away first.
    if (!json.isNull() && !json.isObject())
        return false;
    json[PARAM_NAME] = name;
    json[PARAM_PATH] = path;
    // A nil uuid is written as empty text, which fromJson accepts and reads back as "none
    // recorded".
    json[PARAM_UUID] = uuid.isNil() ? std::string() : uuid.str();
    json[PARAM_FORMAT_TYPE] = formatType;
    return true;
}

// Reads the four common keys. A type 0 object becomes an RvprojProjectInfo whose description and
// position stay empty even if the JSON has them; createFromDirectory gets those from disk.
std::tuple<ErrorPtr, std::shared_ptr<ProjectInfo>> ProjectInfo::fromJson(const Json::Value& json)
{
    auto fail = [](ErrorPtr e) { return std::make_tuple(std::move(e), std::shared_ptr<ProjectInfo>()); };
    if (!json.isObject())
        return fail(std::make_unique<InvalidValueError>("Source"));
    for (const std::string* key : {&PARAM_NAME, &PARAM_PATH, &PARAM_FORMAT_TYPE})
        if (!json.isMember(*key))
            return fail(std::make_unique<MissingElementError>(*key));
    if (!json[PARAM_NAME].isString())
        return fail(std::make_unique<InvalidValueError>(PARAM_NAME));
    // An empty path is refused, while an empty name passes.
    if (!json[PARAM_PATH].isString() || json[PARAM_PATH].asString().empty())
        return fail(std::make_unique<InvalidValueError>(PARAM_PATH));
    const Json::Value& type = json[PARAM_FORMAT_TYPE];
    // The integer test must come first because asInt64 throws on text. Values from 0 to INT32_MAX
    // pass, even ones no format class uses: 7 gives a plain ProjectInfo, -1 an error.
    if (!type.isIntegral() || type.asInt64() < 0 || type.asInt64() > INT32_MAX)
        return fail(std::make_unique<InvalidValueError>(PARAM_FORMAT_TYPE));
    Uuid id;
    if (json.isMember(PARAM_UUID)) {
        const Json::Value& u = json[PARAM_UUID];
        if (!u.isString() || (!u.asString().empty() && !id.fromStr(u.asString())))
            return fail(std::make_unique<InvalidValueError>(PARAM_UUID));
    }
    std::shared_ptr<ProjectInfo> info;
    if (type.asInt() == ProjectFormat_Rvproj::FORMAT_TYPE)
        info = std::make_shared<RvprojProjectInfo>(json[PARAM_NAME].asString(), json[PARAM_PATH].asString(), id);
    else
        info = std::make_shared<ProjectInfo>(type.asInt(), json[PARAM_NAME].asString(), json[PARAM_PATH].asString(), id);
    return {nullptr, info};
}

// Not transitive: with one path and type, uuid A matches nil and nil matches uuid B, yet A does
// not match B. Do not use it to group or key projects.
bool ProjectInfo::equalWithEmptyUuidAllowed(const ProjectInfo& other) const
{
    if (formatType != other.formatType)
        return false;
    if (!uuid.isNil() && !other.uuid.isNil() && uuid != other.uuid)
        return false;
    return normalPath(path) == normalPath(other.path);
}

RvprojProjectInfo::RvprojProjectInfo(std::string projectName, std::string projectPath, Uuid projectUuid)
    : ProjectInfo(ProjectFormat_Rvproj::FORMAT_TYPE, std::move(projectName), std::move(projectPath), projectUuid)
{
}

RvprojProjectInfo::~RvprojProjectInfo() = default;

std::shared_ptr<RvprojProjectInfo> RvprojProjectInfo::createFromDirectory(const RV_1_1::Directory& directory)
{
    auto entry = ScanDataRepository::getProjectEntryFile(directory);
    if (!entry)
        return nullptr;
    auto [error, doc] = ProjectDocument::readHeader(entry->fsPath());
    if (error)
        return nullptr;
    auto info = std::make_shared<RvprojProjectInfo>(doc->name, directory.makeAbsolute()->fsPath().string(), doc->uuid);
    info->description = doc->description;
    info->position = doc->position;
    return info;
}

ErrorPtr RvprojProjectInfo::updateProject(const std::string& newName, const char* newDescription,
                                          const std::vector<double>* newPosition)
{
    if (!newName.empty() && !ProjectDocument::isValidProjectName(newName))
        return std::make_unique<InvalidValueError>(newName);
    if (newPosition && !newPosition->empty()) {
        const auto& p = *newPosition;
        // The size is tested before the elements are indexed. {11.5, 48.1} and {11.5, 48.1, 520}
        // pass; {200, 10} fails on longitude, and a single number fails on size.
        const bool ok = (p.size() == 2 || p.size() == 3) && std::isfinite(p[0]) && std::isfinite(p[1])
                        && p[0] >= -180 && p[0] <= 180 && p[1] >= -90 && p[1] <= 90
                        && (p.size() == 2 || std::isfinite(p[2]));
        if (!ok)
            return std::make_unique<InvalidValueError>(PARAM_POSITION);
    }
    auto dir = RV_1_1::Directory::fromUTF8(path);
    if (!dir)
        return std::make_unique<ReadError>(path);
    // Must be looked up before the change, since a rename gives the entry file another name and
    // the old path could no longer be found.
    const auto entryBefore = ScanDataRepository::getProjectEntryFile(*dir);
    ErrorPtr error = ScanDataRepository::modifyProject(dir->fsPath(), [&](ProjectDocument& doc, std::string& rename) {
        if (!newName.empty())
            rename = newName;
        // Empty text is ignored like null, so a description can be replaced here but not cleared.
        if (newDescription && *newDescription)
            doc.description = newDescription;
        if (newPosition)
            doc.position = *newPosition;
        return ErrorPtr();
    });
    if (error)
        return error;
    // A renamed project is reopened from the recent-file list by its new entry file.
    if (const auto entryAfter = ScanDataRepository::getProjectEntryFile(*dir); entryBefore && entryAfter)
        if (const RenamedHook hook = renamedHook.load())
            hook(entryBefore->fsPath(), entryAfter->fsPath());
    // Reads the result back instead of copying the arguments, so values that were left alone are
    // refreshed too. The path stays, as a rename affects the entry file and not the directory.
    if (auto now = createFromDirectory(*dir)) {
        name = now->name;
        uuid = now->uuid;
        description = now->description;
        position = now->position;
    }
    return nullptr;
}

void RvprojProjectInfo::setRenamedHook(RenamedHook hook)
{
    renamedHook.store(hook);
}

bool RvprojProjectInfo::toJson(Json::Value& json) const
{
    if (!ProjectInfo::toJson(json))
        return false;
    json[PARAM_DESCRIPTION] = description;
    // Created as an array so that a missing position is written as [] and not as null.
    Json::Value pos(Json::arrayValue);
    for (double v : position)
        pos.append(v);
    json[PARAM_POSITION] = pos;
    return true;
}

} // namespace Yx
