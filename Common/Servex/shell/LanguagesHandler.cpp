#include "Servex/shell/LanguagesHandler.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "Host/app/AppInterface.h"
#include "Host/base/AppPaths.h"
#include "Host/base/FileSystem.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/HttpService.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/shell/SettingsService.h"

namespace fs = std::filesystem;

namespace {

// Whether a regular file of exactly that name lies in the folder (not in
// folders below it).
bool hasFile(const fs::path& folder, const std::string& name)
{
    std::error_code ec;
    return fs::is_regular_file(folder / name, ec);
}

// The install test of one locale: the built-in language needs no files;
// any other needs its HTML resources and the application's language library.
bool findLanguageResource(const std::string& lowerId, const std::string& code, const fs::path& programDir,
                          const fs::path& languagesDir, const std::string& applicationName)
{
    if (code == "ENU")
        return true;
    if (!hasFile(programDir / Yx::IHttpService::HTML_RESOURCE_DIR_DEFAULT, "resources_" + lowerId + ".dat"))
        return false;
    return hasFile(languagesDir, applicationName + code + ".dll");
}

} // namespace

namespace Yx {

std::unique_ptr<IError> SettingsService::getLanguagesInstallStatus(std::vector<LanguageInstallState>& states)
{
    return getLanguagesInstallStatusStatic(states);
}

std::unique_ptr<IError> SettingsService::getLanguagesInstallStatusStatic(std::vector<LanguageInstallState>& states)
{
    states.clear();
    RV_1_1::Directory directory;
    const RV_1_1::String programDir = getDirectory(getApplicationFilePath());
    if (!RV_1_1::Directory::fromString(programDir, directory))
        return makeUnexpectedError("2f6a54f1-2f0c-4b43-9a57-4e0c2a0e7f11");
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("b8f1c0d2-7a43-4c7e-8d3f-1e6b9a4c5d22");
    const std::string applicationName = app->getApplicationName().stringUTF8();
    const fs::path folder = RV_1_1::toPath(directory.path());
    const fs::path languagesDir = folder / "Languages";
    for (const auto& [id, code] : app->getAllLocales()) {
        std::string lowerId = id.stringAnsi();
        for (char& c : lowerId)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        states.push_back(
            {id, code, findLanguageResource(lowerId, code.stringAnsi(), folder, languagesDir, applicationName)});
    }
    return nullptr;
}

} // namespace Yx

namespace LanguagesHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::ISettingsService>(request, "5c3e9a71-0d4b-4f6e-b2a8-93c1d7e4f053");
    if (!service)
        return;
    std::vector<Yx::ISettingsService::LanguageInstallState> states;
    if (std::unique_ptr<Yx::IError> error = service->getLanguagesInstallStatus(states)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    // No locale at all answers null, not an empty array.
    Json::Value reply;
    for (const auto& state : states) {
        Json::Value entry(Json::objectValue);
        entry["Id"] = state.localeId.stringAnsi();
        entry["Installed"] = state.installed;
        reply.append(entry);
    }
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace LanguagesHandler
