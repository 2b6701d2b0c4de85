/*
 * Transfers a project to a directory on POST and edits a project's name, description and position
 * on PUT. Both handlers check the request step by step and stop at the first problem, which they
 * or a helper have then answered. The transfer hands the parsed source to the projects service,
 * while the edit works directly on the information read from the project's directory and replies
 * with it after the update.
 */
#include "Servex/projects/ProjectTransferHandlers.h"

#include <memory>
#include <tuple>
#include <vector>

#include "Host/base/FileSystem.h"
#include "Host/project/ProjectInfo.h"
#include "Servex/frame/RequestProgress.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/projects/ProjectReplies.h"
#include "Servex/projects/ProjectsService.h"
#include "Zeduvo/JsonTypes.h"

using namespace ProjectReplies;
using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

namespace ProjectTransferKeys {
const std::string JSON_ATTR_SOURCE = "Source";
const std::string JSON_ATTR_PATH = "Path";
const std::string JSON_ATTR_NAME = "Name";
}

using namespace ProjectTransferKeys;

namespace {

// Reads a required string member; answers 400 and returns false when it is
// missing or not a string.
bool readRequiredString(Yx::JsonRequestCallback& request, const Json::Value& body, const std::string& key,
                        std::string& value)
{
    if (!hasMember(body, key)) {
        badRequest(request, makeMissingElementError(key.c_str()));
        return false;
    }
    // The member is known to be present, so readOptional's silent acceptance of an absent one
    // cannot happen; only its type check is left to do.
    return readOptional(request, body, key, value);
}

// A position is [longitude, latitude] or [longitude, latitude, height], the
// longitude in -180..180 and the latitude in -90..90 degrees.
bool isAcceptablePosition(const Json::Value& value)
{
    // The size is settled first because the elements are indexed below.
    if (!value.isArray() || value.size() < 2 || value.size() > 3)
        return false;
    for (const Json::Value& element : value) {
        // Booleans pass as numbers, so [true, 10] is read as longitude 1, latitude 10.
        if (!Yx::JsonTypes::isNumericOrBool(element))
            return false;
    }
    // The limits are inclusive: [180, -90, 5000] is accepted and [181, 10] is refused. A height
    // has to be numeric but has no range.
    const double longitude = value[0].asDouble();
    const double latitude = value[1].asDouble();
    return longitude >= -180 && longitude <= 180 && latitude >= -90 && latitude <= 90;
}

} // namespace

namespace ProjectListHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!hasMember(body, JSON_ATTR_SOURCE)) {
        badRequest(request, makeMissingElementError(JSON_ATTR_SOURCE.c_str()));
        return;
    }
    const Json::Value& sourceJson = member(body, JSON_ATTR_SOURCE);
    // Null passes this test; whether it makes a usable source is left to fromJson.
    if (!Yx::JsonTypes::isObjectOrNull(sourceJson)) {
        badRequest(request, makeInvalidValueError(JSON_ATTR_SOURCE));
        return;
    }
    auto [parseError, source] = Yx::ProjectInfo::fromJson(Json::Value(sourceJson));
    if (parseError || !source) {
        // The parser's own error is preferred because it is more specific; the general one covers
        // a null source without an error.
        badRequest(request, parseError ? std::move(parseError) : makeInvalidValueError(JSON_ATTR_SOURCE));
        return;
    }
    std::string path;
    if (!readRequiredString(request, body, JSON_ATTR_PATH, path))
        return;
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromString(RV_1_1::String::fromUTF8(path));
    if (!directory || !directory->isAbsolute()) {
        badRequest(request, makeInvalidValueError(JSON_ATTR_PATH));
        return;
    }
    std::string name;
    if (!readRequiredString(request, body, JSON_ATTR_NAME, name))
        return;
    // The service is looked up after the body is checked, so a faulty body gets its 400 even when
    // the service is unavailable.
    auto service = getServiceOrAnswer<Yx::IProjectsService>(request, "A3325CE1-5672-4598-9700-C95BC3624542");
    if (!service)
        return;
    if (Yx::ErrorPtr error = service->transferProject(source, path, name, Yx::cancelWithRequest(request))) {
        internalError(request, std::move(error));
        return;
    }
    ok(request);
}

} // namespace ProjectListHandler

namespace ProjectHandler {

void put(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto pathIt = parameters.find("path");
    // The path comes from the matched route and not from the body, so its absence is answered as
    // an internal error.
    if (pathIt == parameters.end()) {
        internalError(request, makeUnexpectedError("5FB26FD5-6437-4080-9176-C3C117086E89"));
        return;
    }
    // Percent-encoding lets a whole directory path travel as one route parameter: "%2Fdata%2Fscan"
    // becomes "/data/scan".
    const RV_1_1::String decoded = HttpHelper::urlDecode(RV_1_1::String::fromUTF8(pathIt->second));
    // May be null; it must not be dereferenced until the check after the body's members, which
    // means a bad body is reported before a bad path.
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromString(decoded);
    auto service = getServiceOrAnswer<Yx::IProjectsService>(request, "D025FD46-F2F9-43D1-8CFB-5ACF2FD5C9BF");
    if (!service)
        return;

    // An absent name stays empty, skips the file name check and reaches updateProject as an empty
    // string, just as an explicitly empty one does.
    std::string name;
    if (!readOptional(request, body, Yx::ProjectInfo::PARAM_NAME, name))
        return;
    // A new name renames the entry file: it must be a plain file name.
    if (!name.empty() && !RV_1_1::FileSystemItem::isValidFileName(name)) {
        badRequest(request, makeInvalidValueError(Yx::ProjectInfo::PARAM_NAME));
        return;
    }
    std::string description;
    if (!readOptional(request, body, Yx::RvprojProjectInfo::PARAM_DESCRIPTION, description))
        return;
    // Three states reach updateProject: a null pointer when the member is absent, an empty vector
    // for null or [], and two or three numbers for a position.
    std::unique_ptr<std::vector<double>> position;
    const std::string& positionKey = Yx::RvprojProjectInfo::PARAM_POSITION;
    if (hasMember(body, positionKey)) {
        const Json::Value& value = member(body, positionKey);
        position = std::make_unique<std::vector<double>>();
        // Null and [] are let through before the position check, which would refuse both. For
        // [8.5, 47.4] the check passes and both numbers are copied.
        if (!(Yx::JsonTypes::isArrayOrNull(value) && value.size() == 0)) {
            if (!isAcceptablePosition(value)) {
                badRequest(request, makeInvalidValueError(positionKey));
                return;
            }
            for (const Json::Value& element : value)
                position->push_back(element.asDouble());
        }
    }

    // A path that names no absolute directory is the request's fault; a
    // directory without a project-file project names nothing.
    if (!directory || !directory->isAbsolute()) {
        badRequest(request, makeInvalidValueError("path"));
        return;
    }
    std::shared_ptr<Yx::RvprojProjectInfo> info = Yx::RvprojProjectInfo::createFromDirectory(*directory);
    if (!info) {
        request.sendResponse(Reqhub::NotFoundError(std::make_unique<Yx::UnknownResourceError>(decoded.stringUTF8())));
        return;
    }
    // A true result means failure. The position is passed as a plain pointer and stays owned by
    // this handler.
    if (info->updateProject(name, description.c_str(), position.get())) {
        internalError(request, makeUnexpectedError("16170845-4C26-450F-B9C0-9FBF29E11B66"));
        return;
    }
    Json::Value reply(Json::objectValue);
    info->toJson(reply);
    ok(request, reply);
}

} // namespace ProjectHandler
