/*
 * Handles three desktop requests: opening the help file, picking a colour in a modal dialog and
 * storing the usage-data choice. The handlers share no state and can be called in any order; each
 * checks its input or the application objects first and answers the request once, returning right
 * after an error reply. Help joins the program directory, a language number and a flag into a file
 * path for the shell to open, while the colour route passes one packed integer through the dialog
 * and back to JSON.
 */
#include "Servex/shell/ShellHandlers.h"

#include <filesystem>
#include <string>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/app/RecentFileList.h"
#include "Host/base/AppPaths.h"
#include "Host/base/FileSystem.h"
#include "Host/base/ShellOpen.h"
#include "Host/ui/ColorDialog.h"
#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Zeduvo/JsonTypes.h"

namespace {

constexpr uint16_t kHelpLanguage = 1033; // US English
constexpr uint32_t kWhite = 0xFFFFFF;

// "Color": exactly three integers from 0 to 255, packed as r | g << 8 | b << 16.
bool readColor(const Json::Value& value, uint32_t& color)
{
    if (!value.isArray() || value.size() != 3)
        return false;
    uint32_t packed = 0;
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        const Json::Value& channel = value[i];
        if (!Yx::JsonTypes::isIntegerTyped(channel))
            return false;
        const Json::LargestInt v = channel.asLargestInt();
        if (v < 0 || v > 255)
            return false;
        // Channel 0 lands in the lowest byte: [255, 128, 0] becomes 255 | 128 << 8 = 33023, or
        // 0x0080FF.
        packed |= static_cast<uint32_t>(v) << (8 * i);
    }
    // Written only once all three channels have passed, so a refused value leaves the caller's
    // colour as it was.
    color = packed;
    return true;
}

} // namespace

namespace HelpHandler {

void post(Yx::JsonRequestCallback& request)
{
    Yx::AppInterface* app = getModels()->appInterface();
    // Without an application interface the attribute counts as false and the request goes on; the
    // application object below is required.
    const bool attribute = app && readAttrValue<bool>(app->getAttribute(Yx::APP_ATTR_ALTERNATE_HELP));
    Yx::AppObject* application = Yx::AppObject::theApp();
    if (!application || !application->getAppInterface()) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("58e3c1a9-7d0b-4f26-b9e4-2a6c0f8d3b71")));
        return;
    }
    const std::string name = application->getAppInterface()->getApplicationName().stringUTF8();
    // A matching application name selects the alternative help whatever the attribute says.
    const bool alternative = name.find("Pellor Modeler") != std::string::npos ? true : attribute;
    const std::filesystem::path programDir =
        RV_1_1::toPath(Yx::getDirectory(Yx::getApplicationFilePath()));
    const std::wstring helpFile = RV_1_1::LocateHelpFile(programDir, kHelpLanguage, alternative);
    if (helpFile.empty()) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("d2a90f4e-1c7b-4e83-a5f6-8b3e0d9c7a12")));
        return;
    }
    std::string reason;
    if (!Yx::shellOpen(helpFile, reason)) {
        request.sendResponse(Reqhub::InternalServerError(std::make_unique<Yx::UnsupportedError>()));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace HelpHandler

namespace ColorPickerHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    uint32_t color = kWhite;
    // Without "Color" the dialog starts from white. A malformed value is answered here, before a
    // dialog can open on the desktop.
    if (Yx::JsonTypes::hasMember(body, "Color") && !readColor(body["Color"], color)) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("Color")));
        return;
    }
    // The dialog is modal; the request waits while it is open.
    if (!Yx::ColorDialog::current()->choose(color)) {
        request.sendResponse(Reqhub::InternalServerError(std::make_unique<Yx::CancellationError>()));
        return;
    }
    Json::Value channels(Json::arrayValue);
    // Undoes the packing of readColor, lowest byte first: 0x0080FF gives [255, 128, 0].
    for (int shift : {0, 8, 16})
        channels.append(static_cast<int>((color >> shift) & 0xFF));
    Json::Value reply(Json::objectValue);
    reply["Color"] = channels;
    request.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace ColorPickerHandler

namespace LogglyOptChoiceHandler {

void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    // Consent is recorded only from a JSON boolean: a text such as "false"
    // would read as true.
    const Json::Value& enabled = Yx::JsonTypes::member(body, "Enabled");
    if (Yx::JsonTypes::hasMember(body, "Enabled") && !enabled.isBool()) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError("Enabled")));
        return;
    }
    // Stays -1 when nothing was stored, for instance without an application interface. Only a 0
    // from the setter turns the reply into OK.
    int result = -1;
    {
        // A setting: written under the lock over all contexts, as the settings
        // routes write theirs (the context's own lock alone would be taken
        // before that lock, which the settings store then takes).
        Yx::AllocMainAll lock;
        lock.acquireLocks();
        Yx::AppInterface* app = getModels()->appInterface();
        if (app && enabled.isBool())
            result = app->setLogglyOptChoice(enabled.asBool());
    }
    // Sent outside the block above, so the locks over all contexts are not held while the reply
    // goes out.
    request.sendResponse(result == 0 ? Reqhub::StatusCode::OK : Reqhub::StatusCode::InternalServerError,
                         Json::Value(Json::objectValue));
}

} // namespace LogglyOptChoiceHandler
