/*
 * Keeps one scanner controller and runs the compensation workflow on it. connectScanner() creates
 * the controller and puts it in place; the other operations fail with an unexpected error until
 * that has happened. They take their own shared pointer under the mutex and then work without it,
 * so a long scanner operation doesn't block a reconnect, and a controller that is replaced
 * meanwhile lives until its last user is done. Results are copied from the controller's records
 * into JSON under the keys defined at the top.
 */
#include "Servex/devices/OnSiteCompService.h"

#include <ctime>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/base/FileSystem.h"
#include "Host/devices/ScanCompCtrl.h"
#include "Host/ui/Dialogs.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

using S = OnSiteCompService;
const RV_1_1::String S::JSON_ATTR_SCANNER_NAME = L"ScannerName";
const RV_1_1::String S::JSON_ATTR_SCANNER_SERIAL_NUMBER = L"ScannerSerialNumber";
const RV_1_1::String S::JSON_ATTR_SCANNER_TYPE = L"ScannerType";
const RV_1_1::String S::JSON_ATTR_SCANNER_FIRMWARE_VERSION = L"ScannerFirmwareVersion";
const RV_1_1::String S::JSON_ATTR_SCANNER_ONSITE_LEVEL = L"ScannerOnSiteLevel";
const RV_1_1::String S::JSON_ATTR_SCANNER_DATE_LAST_COMPENSATION = L"ScannerDateLastOnSiteCompensation";
const RV_1_1::String S::JSON_ATTR_SCANNER_FREE_SPACE_SDCARD = L"ScannerFreeSpaceSDCard";
const RV_1_1::String S::JSON_ATTR_SCANNER_SDCARD_ACCESSIBLE = L"ScannerSDCardAccessible";
const RV_1_1::String S::JSON_ATTR_SCANNER_SUB_FOLDER_PATH = L"ScannerSubFolderPath";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_RMS_BEFORE_TOTAL = L"RMSErrorTotalBefore";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_RMS_BEFORE_PHI = L"RMSErrorPhiBefore";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_RMS_BEFORE_THETA = L"RMSErrorThetaBefore";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_RMS_AFTER_TOTAL = L"RMSErrorTotalAfter";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_RMS_AFTER_PHI = L"RMSErrorPhiAfter";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_RMS_AFTER_THETA = L"RMSErrorThetaAfter";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_NUM_VALID_TARGETS = L"NumValidTargets";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_NUM_TARGETS_OPTIMIZE = L"NumTargetsOptimize";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_IS_RESULT_BETTER = L"IsResultSignificantlyBetter";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_RMS_TRAFFIC_LIGHT_STATE_BEFORE = L"QualityRMSBefore";
const RV_1_1::String S::JSON_ATTR_ONSITECOMP_RMS_TRAFFIC_LIGHT_STATE_AFTER = L"QualityRMSAfter";

namespace {

// The dialog block and the global progress block, held around every
// controller operation that talks to the scanner.
struct ControllerScope {
    // Members are built in this order and destroyed in reverse, so the progress block is lifted
    // before the dialog block.
    DlgBaseBlock dialogs;
    GlobalProgressBlock progress;
};

// Json::Value is indexed by narrow strings, while the attribute names are wide host strings.
std::string key(const RV_1_1::String& name)
{
    return name.stringUTF8();
}

// The text of a real time (seconds since 1970): "YYYY-MM-DD hh:mm:ss", UTC.
std::string timeText(double seconds)
{
    // The cast drops the fraction: 86400.9 becomes 86400 and gives "1970-01-02 00:00:00". If the
    // time can't be split into calendar fields, the text is empty.
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!gmtime_r(&t, &parts))
        return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

} // namespace

OnSiteCompService::OnSiteCompService() = default;

// The copy shares the other object's controller, read under that object's lock; the mutex itself
// can't be copied, so the new object starts with its own.
OnSiteCompService::OnSiteCompService(const OnSiteCompService& other) : controller_(other.controller()) {}

OnSiteCompService::OnSiteCompService(OnSiteCompService&& other)
{
    // The move is done in the body, not in the initializer list, so that the other object's lock
    // is held. Afterwards `other` has no controller and its operations fail until it connects
    // again.
    std::lock_guard<std::mutex> lock(other.mutex_);
    controller_ = std::move(other.controller_);
}

OnSiteCompService& OnSiteCompService::operator=(const OnSiteCompService& other)
{
    if (this != &other) {
        // The other object's lock is already released when this one's is taken. Holding both at
        // once could deadlock if two threads ran a = b and b = a.
        auto copy = other.controller();
        std::lock_guard<std::mutex> lock(mutex_);
        controller_ = std::move(copy);
    }
    return *this;
}

OnSiteCompService& OnSiteCompService::operator=(OnSiteCompService&& other)
{
    if (this != &other) {
        // Taken out under the other object's lock and put in under this one's, so that both locks
        // are never held together, as in the copy assignment.
        std::shared_ptr<ScanCompCtrl> taken;
        {
            std::lock_guard<std::mutex> lock(other.mutex_);
            taken = std::move(other.controller_);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        controller_ = std::move(taken);
    }
    return *this;
}

OnSiteCompService::~OnSiteCompService() = default;

// Hands out a second owner of the controller. The mutex covers the pointer alone, not what callers
// then do with the controller.
std::shared_ptr<ScanCompCtrl> OnSiteCompService::controller() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controller_;
}

// Builds a new controller for the configured directory, swaps it in and only then contacts the
// scanner. The new controller is therefore the current one even if the connection fails, and
// disconnectScanner() can still find it. Errors before the swap leave the earlier controller in
// place.
std::unique_ptr<IError> OnSiteCompService::connectScanner(RV_1_1::String ipAddress,
                                                          std::shared_ptr<IProgress> progress)
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("8E2B6D14-5A3C-4F97-B1E0-7C9D2A4F6B38");
    RV_1_1::String path;
    {
        // The lock is needed for reading the attribute only and is released before the directory
        // is opened and the scanner contacted, which may take long.
        AllocMain lock(true, getModelContext(Models::CURRENT));
        path = readAttrValue<RV_1_1::String>(app->getAttribute(APP_ATTR_A_ONSITE_COMP_PATH));
        lock.release();
    }
    // A path that gives no directory is reported as a read error before a controller is made.
    RV_1_1::SmartPtr<RV_1_1::Directory> directory = RV_1_1::Directory::fromString(path);
    if (!directory)
        return std::make_unique<ReadError>("3F7A0C92-D46E-4B18-9E5B-1A8C3D7F2E40");

    // The empty weak pointer means that no status report object is attached; progress goes through
    // the argument of connectToScanner() instead.
    auto created = std::make_shared<ScanCompCtrl>(RV_1_1::SmartPtr<const RV_1_1::Directory>(directory),
                                                  std::weak_ptr<IStatusReport>());
    std::shared_ptr<ScanCompCtrl> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(controller_);
        controller_ = created;
    }
    // The earlier controller goes when its last user lets go of it (outside the lock).
    previous.reset();
    ControllerScope scope;
    return created->connectToScanner(ipAddress, progress);
}

// Closes the connection first and then drops the controller, even if closing returned an error:
// the error is passed on, but the next operation needs a new connect. A second call in a row finds
// no controller and fails.
std::unique_ptr<IError> OnSiteCompService::disconnectScanner()
{
    std::shared_ptr<ScanCompCtrl> current = controller();
    if (!current)
        return makeUnexpectedError("B5C1E83A-2F6D-4A09-8D74-E3B0A9C5F126");
    std::unique_ptr<IError> error;
    {
        // The inner block ends the dialog and progress blocks before the mutex is taken.
        ControllerScope scope;
        error = current->closeConnection();
    }
    {
        // Only the controller that was closed leaves; one that a connect put
        // in meanwhile stays.
        std::lock_guard<std::mutex> lock(mutex_);
        // If a connect replaced controller A by B while A was being closed, the pointers differ
        // and B is kept.
        if (controller_ == current)
            controller_.reset();
    }
    return error;
}

std::unique_ptr<IError> OnSiteCompService::transferParameter(std::shared_ptr<IProgress> progress)
{
    std::shared_ptr<ScanCompCtrl> current = controller();
    if (!current)
        return makeUnexpectedError("4D9F2A67-C18B-4E3D-A05C-6B7E1F3D8A92");
    // Declared after `current`, so the blocks are lifted while the controller still exists; the
    // operations below follow the same order.
    ControllerScope scope;
    return current->transferParameters(progress);
}

std::unique_ptr<IError> OnSiteCompService::orientateScanner(std::shared_ptr<IProgress> progress)
{
    std::shared_ptr<ScanCompCtrl> current = controller();
    if (!current)
        return makeUnexpectedError("E07B4C3D-9A51-4F28-B6E3-2D8C0F5A1B74");
    ControllerScope scope;
    return current->orientScanner(progress);
}

// Runs the process into a separate record and copies it to `result` only on success, so a failed
// or cancelled run that returns an error leaves `result` untouched.
std::unique_ptr<IError> OnSiteCompService::startOnSiteCompensation(Json::Value& result,
                                                                   std::shared_ptr<IProgress> progress,
                                                                   std::shared_ptr<ICancelInfo> cancel)
{
    std::shared_ptr<ScanCompCtrl> current = controller();
    if (!current)
        return makeUnexpectedError("69A3F0D2-7E4B-4C85-9B16-D2F5A8C3E017");
    ControllerScope scope;
    // Shared ownership, because the controller takes the record as a shared pointer and fills it
    // during the run.
    auto record = std::make_shared<ScanCompCtrl::OnSiteCompensationResult>();
    if (auto error = current->runCompensationProcess(progress, cancel, record))
        return error;
    result[key(JSON_ATTR_ONSITECOMP_RMS_BEFORE_TOTAL)] = record->rmsErrorTotalBefore;
    result[key(JSON_ATTR_ONSITECOMP_RMS_BEFORE_PHI)] = record->rmsErrorPhiBefore;
    result[key(JSON_ATTR_ONSITECOMP_RMS_BEFORE_THETA)] = record->rmsErrorThetaBefore;
    result[key(JSON_ATTR_ONSITECOMP_RMS_AFTER_TOTAL)] = record->rmsErrorTotalAfter;
    result[key(JSON_ATTR_ONSITECOMP_RMS_AFTER_PHI)] = record->rmsErrorPhiAfter;
    result[key(JSON_ATTR_ONSITECOMP_RMS_AFTER_THETA)] = record->rmsErrorThetaAfter;
    result[key(JSON_ATTR_ONSITECOMP_NUM_VALID_TARGETS)] = Json::UInt(record->numValidTargets);
    result[key(JSON_ATTR_ONSITECOMP_NUM_TARGETS_OPTIMIZE)] = Json::UInt(record->numTargetsOptimize);
    result[key(JSON_ATTR_ONSITECOMP_IS_RESULT_BETTER)] = record->isResultSignificantlyBetter;
    result[key(JSON_ATTR_ONSITECOMP_RMS_TRAFFIC_LIGHT_STATE_BEFORE)] = record->qualityRMSBefore;
    result[key(JSON_ATTR_ONSITECOMP_RMS_TRAFFIC_LIGHT_STATE_AFTER)] = record->qualityRMSAfter;
    return nullptr;
}

// Asks the controller to fill three structures and flattens them into one JSON object. No dialog
// or progress block is set up here, unlike in the other scanner operations. `info` is left as it
// was if the query fails.
std::unique_ptr<IError> OnSiteCompService::getScannerInfo(Json::Value& info)
{
    std::shared_ptr<ScanCompCtrl> current = controller();
    if (!current)
        return makeUnexpectedError("0C6E8B2F-3D7A-4915-A4E8-9F1B5C2D7E63");
    // The values given here are mere placeholders to be overwritten by the query; they aren't
    // reported if it fails.
    DeviceDesk::ScannerInfo identity(L"", L"", L"", L"", L"");
    DeviceDesk::OnSiteCompInfo compensation(0, 0.0);
    DeviceDesk::ScannerState state(DeviceDesk::BatteryState{}, DeviceDesk::SdCardState{},
                                   DeviceDesk::TemperatureState(0));
    if (auto error = current->getScannerInfo(identity, compensation, state))
        return error;
    info[key(JSON_ATTR_SCANNER_NAME)] = identity.name.stringUTF8();
    info[key(JSON_ATTR_SCANNER_SERIAL_NUMBER)] = identity.serialNumber.stringUTF8();
    info[key(JSON_ATTR_SCANNER_TYPE)] = identity.type.stringUTF8();
    info[key(JSON_ATTR_SCANNER_FIRMWARE_VERSION)] = identity.firmwareVersion.stringUTF8();
    info[key(JSON_ATTR_SCANNER_ONSITE_LEVEL)] = compensation.level;
    // -1 marks a missing date and is passed on as a number, so readers must expect either a number
    // or a text under this key. Without the test, timeText() would turn it into "1969-12-31
    // 23:59:59".
    if (compensation.dateLastCompensation == -1.0)
        info[key(JSON_ATTR_SCANNER_DATE_LAST_COMPENSATION)] = -1;
    else
        info[key(JSON_ATTR_SCANNER_DATE_LAST_COMPENSATION)] = timeText(compensation.dateLastCompensation);
    // Sent as 64 bits, because a signed 32-bit integer would end at 2147483647.
    info[key(JSON_ATTR_SCANNER_FREE_SPACE_SDCARD)] = Json::Int64(state.sdCard.freeSpace);
    info[key(JSON_ATTR_SCANNER_SDCARD_ACCESSIBLE)] = state.sdCard.accessible;
    // The sub folder comes from the controller itself and not from the structures filled above.
    info[key(JSON_ATTR_SCANNER_SUB_FOLDER_PATH)] = current->getSubFolderPath().stringUTF8();
    return nullptr;
}

} // namespace Yx
