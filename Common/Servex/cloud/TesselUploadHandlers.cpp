/*
 * Answers two cloud upload routes: one lists the projects, the other checks a JSON request and
 * starts an upload of points. Both fetch ITesselUploadService first and stop if there is none,
 * then turn the service's result into the response. The upload handler validates the body against
 * SCHEMA before it reads a member, so the conversions after that rely on the types and required
 * members the schema demands. Nothing is kept between requests.
 */
#include "Servex/cloud/TesselUploadHandlers.h"

#include <memory>

#include "Host/base/Json.h"
#include "Host/base/JsonSchema.h"
#include "Host/base/Uuid.h"
#include "Servex/cloud/TesselUploadService.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"

namespace TesselProjectListHandler {

namespace {
constexpr const char* kSiteGet = "a6c19ba9-2e25-4fff-b262-1545abbe1523";
}

void get(Yx::JsonRequestCallback& request, const Json::Value&)
{
    auto service = getServiceOrAnswer<Yx::ITesselUploadService>(request, kSiteGet);
    if (!service)
        return;
    Json::Value out(Json::objectValue);
    // The service replaces the empty object by an array. On an error `out` is dropped and only the
    // error is sent.
    if (auto error = service->getProjects(out)) {
        request.sendResponse(*error);
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, out);
}

} // namespace TesselProjectListHandler

namespace TesselUploadPointsHandler {

// The body must be an object: "required" and "properties" say nothing about
// other values, which would otherwise pass.
const char* const SCHEMA = R"({
	"type": "object",
	"required": ["SourceType", "SourceUuid", "ProjectId", "Format"],
	"properties": {
		"SourceType": {"enum": ["ProjectPointCloud", "Selection.3D", "PtSetObject.Spatial", "PtSetFolder.Spatial"]},
		"SourceUuid": {"type": ["string", "null"]},
		"ProjectId": {"type": "string"},
		"Format": {
			"type": "object",
			"required": ["Format", "Filename", "CPE"],
			"properties": {
				"Format": {"enum": ["CPE"]},
				"Filename": {"type": "string"},
				"ApplyClippingBoxes": {"type": "boolean"},
				"CreateTessel3D": {"type": "boolean"},
				"CPE": {
					"type": "object",
					"required": ["Quantization", "ColorMode", "Reflections", "Normals"],
					"properties": {
						"Quantization": {"type": "number", "minimum": 0.000008, "maximum": 0.012},
						"ColorMode": {"enum": ["RGB16", "RGB24"]},
						"Reflections": {"type": "boolean"},
						"Normals": {"type": "boolean"}
					}
				}
			}
		}
	}
})";

namespace {
constexpr const char* kSitePost = "f19c68d8-851d-4e87-aebd-e298d39189f9";

RV_1_1::String ascii(const Json::Value& value)
{
    return RV_1_1::String(value.asString(), 0);
}
} // namespace

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::ITesselUploadService>(request, kSitePost);
    if (!service)
        return;
    // The schema text is read on every request.
    Json::Value schema;
    // A schema text that can't be parsed is not the caller's mistake, hence an internal error and
    // not a bad request.
    if (!Yx::StringToJson(SCHEMA, schema)) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError(kSitePost)));
        return;
    }
    if (Yx::ErrorPtr error = Yx::validateJson(body, schema)) {
        // Only an UnexpectedError counts as the server's failure; other validation errors are put
        // down to the body. A Quantization of 0.5, above the maximum of 0.012, thus ends as a bad
        // request.
        const bool unexpected = dynamic_cast<const Yx::UnexpectedError*>(error.get()) != nullptr;
        if (unexpected)
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        else
            request.sendResponse(Reqhub::BadRequestError(std::move(error)));
        return;
    }
    const RV_1_1::String sourceType = ascii(body["SourceType"]);
    Yx::Uuid sourceUuid;
    // The schema allows null here: the parse is then skipped and sourceUuid keeps its default
    // value. A string must parse as a UUID, which the schema doesn't check.
    if (body["SourceUuid"].isString() && !Yx::Uuid::parse(body["SourceUuid"].asString(), sourceUuid)) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("SourceUuid")));
        return;
    }
    const RV_1_1::String projectId = ascii(body["ProjectId"]);
    const Json::Value& format = body["Format"];
    // The file name may hold characters beyond ASCII, so it is decoded as UTF-8 and doesn't go
    // through ascii() like the project id and the enum values.
    const RV_1_1::String fileName = RV_1_1::String::fromUTF8(format["Filename"].asString());
    // Both flags are optional in the schema; a missing one counts as false.
    const bool applyClippingBoxes = format.get("ApplyClippingBoxes", false).asBool();
    const bool create3D = format.get("CreateTessel3D", false).asBool();
    const Json::Value& cpe = format["CPE"];
    const float quantization = cpe["Quantization"].asFloat();
    const RV_1_1::String colorMode = ascii(cpe["ColorMode"]);
    const bool reflections = cpe["Reflections"].asBool();
    const bool normals = cpe["Normals"].asBool();

    auto error = service->sendPointsToTessel(projectId, sourceType, sourceUuid, fileName, quantization, colorMode,
                                             reflections, normals, applyClippingBoxes, create3D, true, nullptr,
                                             nullptr);
    if (error) {
        request.sendResponse(*error);
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace TesselUploadPointsHandler
