#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Host/app/AppManager.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// The active apps of the application, their tasks, and the icons of both.
class IAppsService : public IStatelessService {
public:
    // One task of an app.
    struct TaskDescriptor {
        TaskDescriptor(std::string name_, std::string tooltip_, std::string command_, bool hasIcon_)
            : name(std::move(name_)), tooltip(std::move(tooltip_)), command(std::move(command_)), hasIcon(hasIcon_) {}
        std::string name;
        std::string tooltip;
        std::string command;
        bool hasIcon;
    };

    ~IAppsService() override = default;
    // App names are UTF-8.
    virtual std::unique_ptr<IError> getActiveApps(std::vector<std::string>& names) = 0;
    // The app's icon as an 8-bit image of four channels (blue, green, red, alpha).
    virtual std::unique_ptr<IError> getIconOfApp(const std::string& app, cv::Mat& image) = 0;
    virtual std::unique_ptr<IError> getTasksOfApp(const std::string& app, std::vector<TaskDescriptor>& tasks) = 0;
    // The icon of the app's task whose command name is `task`.
    virtual std::unique_ptr<IError> getIconOfTask(const std::string& app, const std::string& task, cv::Mat& image) = 0;
};

class AppsService : public IAppsService {
public:
    std::unique_ptr<IError> getActiveApps(std::vector<std::string>& names) override;
    std::unique_ptr<IError> getIconOfApp(const std::string& app, cv::Mat& image) override;
    std::unique_ptr<IError> getTasksOfApp(const std::string& app, std::vector<TaskDescriptor>& tasks) override;
    std::unique_ptr<IError> getIconOfTask(const std::string& app, const std::string& task, cv::Mat& image) override;

protected:
    // Appends the package's tasks that have a caption or an icon.
    std::unique_ptr<IError> appendTaskDescriptors(std::vector<TaskDescriptor>& tasks, const AppPackage& package);
    static TaskDescriptor getTaskDescriptor(const AppTask& task);
};

// Reads an icon image file into an 8-bit image of four channels; an image
// without alpha becomes opaque. A missing file is an unknown resource named
// `owner`; a file that is empty or no image fails with an unexpected error.
std::unique_ptr<IError> iconToMat(const std::filesystem::path& icon, const std::string& owner, cv::Mat& image);

} // namespace Yx
