/*
 * Turns HTTP requests on jobs into calls on the job service, and its results into JSON replies.
 * Each handler fetches the service, checks its input and then makes the call; it returns right
 * after a failed step, because that step has already answered the request. The service reports
 * errors as owned pointers, null meaning success, and the error's dynamic type picks the status
 * code. A job runs on after the reply to its creation, so a client polls the details for progress
 * and outcome.
 */
#include "Servex/frame/JobHandlers.h"

#include <memory>
#include <string>

#include "Host/base/Uuid.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/frame/JobInfo.h"
#include "Servex/frame/JobService.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/JsonTypes.h"
#include "Zeduvo/ServiceLocator.h"

using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

namespace {

void sendBadRequest(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> cause)
{
    request.sendResponse(Reqhub::BadRequestError(std::move(cause)));
}

void sendInternalError(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> cause)
{
    request.sendResponse(Reqhub::InternalServerError(std::move(cause)));
}

// Reads the "uuid" route parameter of a job route; answers the request and
// returns false when it is missing or does not parse.
bool readJobUuid(Yx::JsonRequestCallback& request, const char* missingSiteId, Yx::Uuid& uuid)
{
    // Held in a local, so that the iterator stays valid until the value is parsed.
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto it = parameters.find("uuid");
    if (it == parameters.end()) {
        // An absent parameter means the route was set up without it, a server error (500); text
        // that does not parse is the client's error (400).
        sendInternalError(request, makeUnexpectedError(missingSiteId));
        return false;
    }
    if (!uuid.fromStr(it->second)) {
        sendBadRequest(request, makeInvalidValueError("uuid"));
        return false;
    }
    return true;
}

// The reply to a failed details or cancel call: no such job is 404 without a
// cause, anything else 500 with the error.
void sendJobError(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> error)
{
    // The type is tested while the pointer still owns the error; only the other branch moves it
    // on.
    if (dynamic_cast<const Yx::InvalidElementError*>(error.get()))
        request.sendResponse(Reqhub::NotFoundError());
    else
        sendInternalError(request, std::move(error));
}

} // namespace

namespace JobsHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IJobService>(request, "c6b2f6d9-5adf-47d1-9527-c6be8891ea3e");
    if (!service)
        return;
    // Made an array up front, so that no jobs gives [] and not null.
    Json::Value jobs(Json::arrayValue);
    // Reading details marks a finished job as reported, and getJobs first drops the oldest
    // reported ones beyond 500: after a listing of 502 finished jobs, the next one has 500.
    for (const Yx::Uuid& uuid : service->getJobs()) {
        Json::Value details(Json::objectValue);
        // A job removed in the meantime is left out.
        if (!service->getJobDetails(uuid, details))
            jobs.append(details);
    }
    request.sendResponse(Reqhub::StatusCode::OK, jobs);
}

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    auto service = getServiceOrAnswer<Yx::IJobService>(request, "1FF9F27E-9182-412C-BF69-8CE002355EF4");
    if (!service)
        return;
    const std::string& typeKey = Yx::JobInfo::JSON_ATTR_JOB_TYPE;
    const std::string& parametersKey = Yx::JobInfo::JSON_ATTR_JOB_PARAMETERS;
    if (!hasMember(body, typeKey)) {
        sendBadRequest(request, makeMissingElementError(typeKey.c_str()));
        return;
    }
    const Json::Value& type = member(body, typeKey);
    if (!type.isString()) {
        sendBadRequest(request, makeInvalidValueError(typeKey));
        return;
    }
    if (!hasMember(body, parametersKey)) {
        sendBadRequest(request, makeMissingElementError(parametersKey.c_str()));
        return;
    }
    const Json::Value& parameters = member(body, parametersKey);
    // Null is accepted too and is stored as the job's parameters unchanged.
    if (!Yx::JsonTypes::isObjectOrNull(parameters)) {
        sendBadRequest(request, makeInvalidValueError(parametersKey));
        return;
    }

    // Filled by createJob but not needed here, since the reply already carries the id under
    // "Uuid".
    Yx::Uuid uuid;
    Json::Value reply(Json::objectValue);
    std::unique_ptr<Yx::IError> error = service->createJob(type.asString(), parameters, uuid, reply);
    if (error) {
        // An unknown kind is the request's fault; the service's error is not passed on.
        if (dynamic_cast<const Yx::InvalidValueError*>(error.get()))
            sendBadRequest(request, makeInvalidValueError(typeKey));
        else
            sendInternalError(request, std::move(error));
        return;
    }
    // Accepted, not OK: the reply was formed while the job was queued and says so even if its
    // thread has started by now.
    request.sendResponse(Reqhub::StatusCode::Accepted, reply);
}

} // namespace JobsHandler

namespace JobDetailsHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IJobService>(request, "292626d0-2e06-409b-8bdb-843b51afcb8b");
    if (!service)
        return;
    Yx::Uuid uuid;
    if (!readJobUuid(request, "7e2d49eb-f36f-4884-b5cb-846436b3396a", uuid))
        return;
    Json::Value details(Json::objectValue);
    if (std::unique_ptr<Yx::IError> error = service->getJobDetails(uuid, details)) {
        sendJobError(request, std::move(error));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, details);
}

void del(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IJobService>(request, "740DA869-D35C-44DC-9E55-9001896426DB");
    if (!service)
        return;
    Yx::Uuid uuid;
    if (!readJobUuid(request, "CA88606B-CBC0-4B6B-9397-95B0C27CE071", uuid))
        return;
    // This only sets a flag that the job has to notice, so the empty OK reply means the cancel was
    // noted, not that the job has ended. A job that is already finished gets the same reply.
    if (std::unique_ptr<Yx::IError> error = service->cancelJob(uuid)) {
        sendJobError(request, std::move(error));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace JobDetailsHandler
