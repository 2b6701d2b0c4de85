/*
 * Declares a service for the on-site compensation of a scanner, as an abstract interface and the
 * class that implements it. Each operation hands its outcome back as an owned error pointer, and
 * the two that yield data fill a Json::Value given by the caller. An object's own state is the
 * pointer to the controller, guarded by a mutex and read through controller().
 */
#pragma once

#include <memory>
#include <mutex>

#include <json/value.h>

#include "Host/base/String.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"
#include "Zeduvo/Progress.h"

namespace Yx {

// The name alone is enough here, since a std::shared_ptr may point to an incomplete type; code
// that creates or calls the controller needs the full definition.
class ScanCompCtrl;

// On-site compensation of a scanner through the host's compensation
// controller: one controller for the process, made anew by every connect.
class IOnSiteCompService : public IStatelessService {
public:
    virtual std::unique_ptr<IError> getScannerInfo(Json::Value& info) = 0;
    virtual std::unique_ptr<IError> connectScanner(RV_1_1::String ipAddress, std::shared_ptr<IProgress> progress) = 0;
    virtual std::unique_ptr<IError> disconnectScanner() = 0;
    virtual std::unique_ptr<IError> transferParameter(std::shared_ptr<IProgress> progress) = 0;
    // Both shared pointers come by value, so the operation has its own references for as long as
    // it runs.
    virtual std::unique_ptr<IError> startOnSiteCompensation(Json::Value& result, std::shared_ptr<IProgress> progress,
                                                            std::shared_ptr<ICancelInfo> cancel) = 0;
    virtual std::unique_ptr<IError> orientateScanner(std::shared_ptr<IProgress> progress) = 0;
};

class OnSiteCompService : public IOnSiteCompService {
public:
    // These are defined once in a source file, so a static initializer elsewhere may run before
    // they are constructed.
    static const RV_1_1::String JSON_ATTR_SCANNER_NAME;
    static const RV_1_1::String JSON_ATTR_SCANNER_SERIAL_NUMBER;
    static const RV_1_1::String JSON_ATTR_SCANNER_TYPE;
    static const RV_1_1::String JSON_ATTR_SCANNER_FIRMWARE_VERSION;
    static const RV_1_1::String JSON_ATTR_SCANNER_ONSITE_LEVEL;
    static const RV_1_1::String JSON_ATTR_SCANNER_DATE_LAST_COMPENSATION;
    static const RV_1_1::String JSON_ATTR_SCANNER_FREE_SPACE_SDCARD;
    static const RV_1_1::String JSON_ATTR_SCANNER_SDCARD_ACCESSIBLE;
    static const RV_1_1::String JSON_ATTR_SCANNER_SUB_FOLDER_PATH;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_RMS_BEFORE_TOTAL;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_RMS_BEFORE_PHI;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_RMS_BEFORE_THETA;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_RMS_AFTER_TOTAL;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_RMS_AFTER_PHI;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_RMS_AFTER_THETA;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_NUM_VALID_TARGETS;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_NUM_TARGETS_OPTIMIZE;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_IS_RESULT_BETTER;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_RMS_TRAFFIC_LIGHT_STATE_BEFORE;
    static const RV_1_1::String JSON_ATTR_ONSITECOMP_RMS_TRAFFIC_LIGHT_STATE_AFTER;

    OnSiteCompService();
    // A std::mutex can be neither copied nor moved, so the compiler could supply none of these
    // four; they have to be written by hand, each object keeping its own mutex.
    OnSiteCompService(const OnSiteCompService& other);
    OnSiteCompService(OnSiteCompService&& other);
    OnSiteCompService& operator=(const OnSiteCompService& other);
    OnSiteCompService& operator=(OnSiteCompService&& other);
    ~OnSiteCompService() override;

    std::unique_ptr<IError> getScannerInfo(Json::Value& info) override;
    std::unique_ptr<IError> connectScanner(RV_1_1::String ipAddress, std::shared_ptr<IProgress> progress) override;
    std::unique_ptr<IError> disconnectScanner() override;
    std::unique_ptr<IError> transferParameter(std::shared_ptr<IProgress> progress) override;
    std::unique_ptr<IError> startOnSiteCompensation(Json::Value& result, std::shared_ptr<IProgress> progress,
                                                    std::shared_ptr<ICancelInfo> cancel) override;
    std::unique_ptr<IError> orientateScanner(std::shared_ptr<IProgress> progress) override;

private:
    // The current controller, taken under the lock; each operation works on
    // its copy, so a connect or disconnect meanwhile replaces the member
    // without pulling the controller from under a running operation.
    std::shared_ptr<ScanCompCtrl> controller() const;

    // Mutable so that the const controller() can lock it. It guards the pointer below, not the
    // calls made on the controller.
    mutable std::mutex mutex_;
    // Replacing this does not destroy a controller that a running operation still holds: it goes
    // with its last reference, possibly on that operation's thread.
    std::shared_ptr<ScanCompCtrl> controller_;
};

} // namespace Yx
