/*
 * Turns the results of the apps service into HTTP replies: a JSON array of the active apps with
 * their tasks, or one icon encoded as PNG. Both handlers fetch the service through
 * getServiceOrAnswer and return without sending when it is null, relying on that call to have
 * answered. The service reports failure as an error object, null meaning success, and the handler
 * picks the status from it.
 */
#include "Servex/shell/AppsHandler.h"

#include <opencv2/imgcodecs.hpp>

#include "Reqhub/HttpError.h"
#include "Reqhub/HttpHelper.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/shell/AppsService.h"

namespace AppsHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::IAppsService>(request, "0e4c7b19-6d2f-4a85-b3e1-8f9a2d5c7e03");
    if (!service)
        return;
    std::vector<std::string> names;
    if (std::unique_ptr<Yx::IError> error = service->getActiveApps(names)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    // Created as an array so that a list without active apps is sent as [] and not as null.
    Json::Value reply(Json::arrayValue);
    for (const std::string& name : names) {
        Json::Value app(Json::objectValue);
        app["Name"] = name;
        Json::Value tasks(Json::arrayValue);
        std::vector<Yx::IAppsService::TaskDescriptor> descriptors;
        // A task list that cannot be read is shown as far as it was filled.
        service->getTasksOfApp(name, descriptors);
        for (const auto& descriptor : descriptors) {
            Json::Value task(Json::objectValue);
            task["Name"] = descriptor.name;
            task["Tooltip"] = descriptor.tooltip;
            task["Command"] = descriptor.command;
            // Comes from the same file test that the icon request makes, so a task listed with
            // false gets a 404 there unless the file appears in between.
            task["HasIcon"] = descriptor.hasIcon;
            tasks.append(task);
        }
        app["Tasks"] = tasks;
        reply.append(app);
    }
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace AppsHandler

namespace IconHandler {

void get(Yx::JsonRequestCallback& request)
{
    const Reqhub::ParameterMap parameters = request.getRouteParameters();
    auto app = parameters.find("app");
    // A client cannot leave out a placeholder of a matched route, so its absence is answered as a
    // server error, 500.
    if (app == parameters.end()) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("f7a2c5e8-3b91-4d06-a4c7-5e1b8d02f9c6")));
        return;
    }
    auto service = getServiceOrAnswer<Yx::IAppsService>(request, "2b9e6d03-c5f8-4a17-9d42-7c0a3e5b1f84");
    if (!service)
        return;
    // Names are looked up in decoded form: "My%20App" in the route becomes "My App".
    const std::string appName = Reqhub::HttpHelper::urlDecode(app->second);
    cv::Mat image;
    std::unique_ptr<Yx::IError> error;
    if (auto task = parameters.find("task"); task != parameters.end())
        error = service->getIconOfTask(appName, Reqhub::HttpHelper::urlDecode(task->second), image);
    else
        error = service->getIconOfApp(appName, image);
    if (error) {
        // An app that is not installed or not active, a task that is not found and an icon file
        // that does not exist end here as 404; an image that cannot be read is a 500.
        if (dynamic_cast<const Yx::UnknownResourceError*>(error.get()))
            request.sendResponse(Reqhub::NotFoundError());
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    std::vector<uint8_t> png;
    bool encoded = false;
    try {
        // No compression effort: icons are small and served often.
        encoded = !image.empty() && cv::imencode(".png", image, png, {cv::IMWRITE_PNG_COMPRESSION, 0});
    } catch (const cv::Exception&) {
        encoded = false;
    }
    // An empty image, a false return of imencode and an OpenCV exception all arrive here.
    if (!encoded) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("8c1f4a76-e2d0-4b93-b5a8-0d6e9c3f2a71")));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, png, "image/png");
}

} // namespace IconHandler
