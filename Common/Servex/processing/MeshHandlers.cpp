// POST /kv/v1/meshes and POST /kv/v1/meshes/{uuid}/export.

#include <json/value.h>

#include "Host/model/Mesh.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/RequestProgress.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/processing/MeshService.h"
#include "Zeduvo/JsonTypes.h"

namespace {

using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

const char* const KEY_WATERTIGHT = "Watertight";
const char* const KEY_NUMBER_OF_TRIANGLES = "NumberOfTriangles";
const char* const KEY_PATH = "Path";

const char* const SITE_CREATE_NO_SERVICE = "9B4E2D71-5A06-4C83-B1F7-E38D0A6C5B29";
const char* const SITE_EXPORT_NO_UUID = "2C7F05B8-D49E-4A31-8E6B-71A3F9C0D5E4";
const char* const SITE_EXPORT_NO_CONTEXT = "F4A18E63-0B7D-4259-A3C6-5D92E1B7F08A";
const char* const SITE_EXPORT_NO_SERVICE = "6E03B9D5-8C21-4F7A-9E45-B0D6A2C8E317";

} // namespace

namespace CreateMeshHandler {

// Checks the body before looking up the service or touching the model, so a malformed request
// costs no work. The call blocks until the mesh is made, and each path through it gives the
// request one answer.
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!hasMember(body, KEY_WATERTIGHT))
        return request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_WATERTIGHT)));
    const Json::Value& watertight = member(body, KEY_WATERTIGHT);
    // A wrong type is reported differently from a missing key; 0, 1 or "true" in place of a JSON
    // boolean is refused.
    if (!watertight.isBool())
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_WATERTIGHT)));
    if (!hasMember(body, KEY_NUMBER_OF_TRIANGLES))
        return request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_NUMBER_OF_TRIANGLES)));
    // isInt must succeed before asInt is called, because JsonCpp raises an error for a number that
    // does not fit. 3000000000 therefore ends as an invalid value, as does 0.
    const Json::Value& triangles = member(body, KEY_NUMBER_OF_TRIANGLES);
    // A count of at least one triangle that a 32-bit signed integer holds.
    if (!Yx::JsonTypes::isIntegerTyped(triangles) || !triangles.isInt() || triangles.asInt() < 1)
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_NUMBER_OF_TRIANGLES)));
    // On failure the helper has already answered the request, so the code just returns; a second
    // response must not be sent.
    auto service = getServiceOrAnswer<Yx::IMeshService>(request, SITE_CREATE_NO_SERVICE);
    if (!service)
        return;
    std::shared_ptr<IProgress> progress = Yx::progressToRequest(request);
    std::shared_ptr<Yx::ICancelInfo> cancel = Yx::cancelWithRequest(request);
    // Stays null when the project has no root. createMesh then fails with "Selection missing", so
    // that case needs no check here.
    RV_1_1::SmartPtr<Yx::PtSelectionFormula> selection;
    {
        Yx::AllocMain lock(true, getModelContext(-1));
        RV_1_1::SmartPtr<Yx::Object> root = Yx::Models::theRoot(Yx::Models::CURRENT);
        if (auto* r = dynamic_cast<Yx::RootObject*>(root.get()))
            selection = r->getCurrentSelectionFormula();
    }
    // The request decides just the two values below and the name is fixed; the remaining
    // parameters keep the defaults of MeshingParameters.
    Yx::IMeshService::MeshingParameters params;
    params.name = L"Mesh";
    params.watertight = watertight.asBool();
    params.numberOfTriangles = triangles.asInt();
    RV_1_1::SmartPtr<Yx::Mesh> mesh;
    // Errors from the service are not told apart here: a missing selection or a cancelled run is
    // answered as an internal server error too.
    if (auto error = service->createMesh(params, selection, mesh, progress, cancel))
        return request.sendResponse(Reqhub::InternalServerError(std::move(error)));
    Json::Value reply(Json::objectValue);
    // The lock from the creation is long gone, so the mesh is read under a new one.
    if (mesh) {
        Yx::AllocMain lock(true, getModelContext(-1));
        mesh->toJson(reply);
    }
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace CreateMeshHandler

namespace ExportMeshHandler {

// Turns the route's UUID into a mesh and has it written to the path from the body. The path is
// checked first, so a request with a bad path and an unknown mesh gets the bad request answer.
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    if (!hasMember(body, KEY_PATH))
        return request.sendResponse(Reqhub::BadRequestError(makeMissingElementError(KEY_PATH)));
    const Json::Value& pathValue = member(body, KEY_PATH);
    if (!pathValue.isString())
        return request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(KEY_PATH)));
    const RV_1_1::String path = RV_1_1::String::fromUTF8(pathValue.asString());
    // Kept in a named variable because `it` points into it.
    const auto parameters = request.getRouteParameters();
    auto it = parameters.find("uuid");
    if (it == parameters.end())
        return request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError(SITE_EXPORT_NO_UUID)));
    Yx::Uuid uuid;
    // Text that is no UUID cannot name a mesh, so it gets the same answer as an unknown one.
    if (!Yx::Uuid::parse(it->second, uuid))
        return request.sendResponse(Reqhub::NotFoundError());
    Yx::ModelContext* ctx = getModelContext(-1);
    if (!ctx)
        return request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError(SITE_EXPORT_NO_CONTEXT)));
    RV_1_1::SmartPtr<Yx::Mesh> mesh;
    {
        Yx::AllocMain lock(true, ctx);
        // The cast gives null for a UUID that belongs to another kind of object, which is then
        // answered as not found. The smart pointer keeps the mesh alive after the lock is
        // released.
        mesh = RV_1_1::dynamicCast<Yx::Mesh>(ctx->findObject(uuid));
    }
    if (!mesh)
        return request.sendResponse(Reqhub::NotFoundError());
    auto service = getServiceOrAnswer<Yx::IMeshService>(request, SITE_EXPORT_NO_SERVICE);
    if (!service)
        return;
    std::shared_ptr<IProgress> progress = Yx::progressToRequest(request);
    std::shared_ptr<Yx::ICancelInfo> cancel = Yx::cancelWithRequest(request);
    // Called without the lock, since exportMesh takes the model lock itself and writes the file
    // outside it.
    auto error = service->exportMesh(mesh, path, progress, cancel);
    if (!error)
        return request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
    // These two kinds can stem from the requested path, such as an unknown extension or a place
    // that cannot be written, so the client gets a bad request. The rest, including read errors
    // and cancellation, are server errors.
    if (dynamic_cast<Yx::WriteError*>(error.get()) || dynamic_cast<Yx::InvalidValueError*>(error.get()))
        return request.sendResponse(Reqhub::BadRequestError(std::move(error)));
    request.sendResponse(Reqhub::InternalServerError(std::move(error)));
}

} // namespace ExportMeshHandler
