/*
 * Answers questions about active apps from the host's AppManager and loads their icons with
 * OpenCV. Calls that name an app go through activePackage, which yields the package or sets the
 * error to return, and icon calls then pass the path they found to iconToMat. Results go into
 * output parameters, while the return value is null on success. No state is kept between calls, so
 * an app that is deactivated in the meantime is refused by the next one.
 */
#include "Servex/shell/AppsService.h"

#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Servex/frame/ErrorFactories.h"

namespace Yx {

namespace {

// The package of an active app; null (with the error) otherwise.
RV_1_1::SmartPtr<AppPackage> activePackage(const std::string& app, const char* noManagerSite,
                                           std::unique_ptr<IError>& error, bool unknownIsResource)
{
    AppManager* manager = AppManager::getInstance();
    // The caller passes its own site identifier, so the error tells which service method found no
    // manager.
    if (!manager) {
        error = makeUnexpectedError(noManagerSite);
        return nullptr;
    }
    RV_1_1::SmartPtr<AppPackage> package = manager->getAppPackage(RV_1_1::String::fromUTF8(app));
    if (!package || !package->isActive()) {
        // The icon calls pass true and get an UnknownResourceError, which the icon handler turns
        // into 404; getTasksOfApp passes false and gets an unexpected error.
        if (unknownIsResource)
            error = std::make_unique<UnknownResourceError>(app);
        else
            error = makeUnexpectedError("4d7e1b90-a3c6-4f28-9b51-7e0d2c8f6a34");
        return nullptr;
    }
    return package;
}

bool hasIconFile(const std::filesystem::path& icon)
{
    // The overload with an error code returns false when the file system query fails, where the
    // other one would throw.
    std::error_code ec;
    return !icon.empty() && std::filesystem::is_regular_file(icon, ec);
}

} // namespace

std::unique_ptr<IError> iconToMat(const std::filesystem::path& icon, const std::string& owner, cv::Mat& image)
{
    if (!hasIconFile(icon))
        return std::make_unique<UnknownResourceError>(owner);
    cv::Mat read;
    try {
        // IMREAD_UNCHANGED keeps the alpha channel and the bit depth of the file; the default mode
        // would drop the alpha and hide a 16-bit image from the depth check below.
        read = cv::imread(icon.string(), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        // Leaves the matrix empty, so that an exception and a file that is no image fail in the
        // same check.
        read.release();
    }
    if (read.empty() || read.depth() != CV_8U)
        return makeUnexpectedError("a90c5e3b-1f72-4d86-b0e4-6c2d9f1a7b58");
    switch (read.channels()) {
    case 1:
        // A grey value of 200 becomes (200, 200, 200, 255), with 255 as opaque alpha.
        cv::cvtColor(read, image, cv::COLOR_GRAY2BGRA);
        break;
    case 3:
        cv::cvtColor(read, image, cv::COLOR_BGR2BGRA);
        break;
    case 4:
        // Already in the target layout; the assignment shares the pixel buffer and copies no
        // pixels.
        image = read;
        break;
    default:
        return makeUnexpectedError("a90c5e3b-1f72-4d86-b0e4-6c2d9f1a7b58");
    }
    return nullptr;
}

std::unique_ptr<IError> AppsService::getActiveApps(std::vector<std::string>& names)
{
    names.clear();
    AppManager* manager = AppManager::getInstance();
    if (!manager)
        return makeUnexpectedError("1c8b5f27-d04e-4a93-86f1-2b7e9d3c0a65");
    for (const RV_1_1::String& name : manager->getInstalledApps()) {
        RV_1_1::SmartPtr<AppPackage> package = manager->getAppPackage(name);
        // Installed apps may be inactive, and a name may yield no package; both are left out
        // without an error.
        if (package && package->isActive())
            names.push_back(name.stringUTF8());
    }
    return nullptr;
}

std::unique_ptr<IError> AppsService::getTasksOfApp(const std::string& app, std::vector<TaskDescriptor>& tasks)
{
    tasks.clear();
    std::unique_ptr<IError> error;
    RV_1_1::SmartPtr<AppPackage> package = activePackage(app, "6f2a9d41-c8e3-4b07-a5d6-0e9b3f7c2a18", error, false);
    if (!package)
        return error;
    return appendTaskDescriptors(tasks, *package);
}

// Adds to the list without clearing it, so getTasksOfApp clears it beforehand. The result is null
// in every case.
std::unique_ptr<IError> AppsService::appendTaskDescriptors(std::vector<TaskDescriptor>& tasks,
                                                           const AppPackage& package)
{
    for (const AppTask& task : package.getTasks()) {
        TaskDescriptor descriptor = getTaskDescriptor(task);
        // A task with an empty name is kept if it has an icon file; with neither, it is dropped
        // even when it has a command.
        if (!descriptor.name.empty() || descriptor.hasIcon)
            tasks.push_back(std::move(descriptor));
    }
    return nullptr;
}

IAppsService::TaskDescriptor AppsService::getTaskDescriptor(const AppTask& task)
{
    return TaskDescriptor(task.name, task.tooltip, task.command, hasIconFile(task.icon));
}

std::unique_ptr<IError> AppsService::getIconOfApp(const std::string& app, cv::Mat& image)
{
    std::unique_ptr<IError> error;
    RV_1_1::SmartPtr<AppPackage> package = activePackage(app, "e3b07c6d-52a9-4f1e-8d34-9a6c1e0f7b82", error, true);
    if (!package)
        return error;
    return iconToMat(package->getIcon(), app, image);
}

std::unique_ptr<IError> AppsService::getIconOfTask(const std::string& app, const std::string& task, cv::Mat& image)
{
    std::unique_ptr<IError> error;
    RV_1_1::SmartPtr<AppPackage> package = activePackage(app, "b5d91e2f-7a04-4c6b-9e38-d1f2a7c05e49", error, true);
    if (!package)
        return error;
    // A plain pointer obtained from the package, which the smart pointer above holds until the
    // icon has been read.
    const AppTask* found = package->findTask(task);
    if (!found)
        return std::make_unique<UnknownResourceError>(task);
    return iconToMat(found->icon, task, image);
}

} // namespace Yx
