#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "Host/base/FileSystem.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/devices/ScannerRecords.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/Progress.h"

namespace Yx {

// Receives the controller's status messages (none are sent yet).
class IStatusReport {
public:
    virtual ~IStatusReport() = default;
    virtual void report(const std::string& text) = 0;
};

// The on-site compensation controller: a client of a scanner's compensation
// protocol (README, "Scanner devices") over HTTP on the scanner's port 80.
// One controller serves one connection to one scanner; its operations may be
// called from any thread, and those that talk to the scanner run one at a
// time, except that a cancel of a running compensation goes out at once.
// The data directory holds a folder per scanner (by serial number) with the
// last compensation result, "LastCompensation.json".
class ScanCompCtrl : public std::enable_shared_from_this<ScanCompCtrl> {
public:
    // The outcome of a compensation run. RMS errors are in millidegrees,
    // over the targets taken into the optimisation; the quality is a traffic
    // light: 0 green, 1 yellow, 2 red.
    struct OnSiteCompensationResult : public std::enable_shared_from_this<OnSiteCompensationResult> {
        double rmsErrorTotalBefore = 0.0;
        double rmsErrorPhiBefore = 0.0;
        double rmsErrorThetaBefore = 0.0;
        double rmsErrorTotalAfter = 0.0;
        double rmsErrorPhiAfter = 0.0;
        double rmsErrorThetaAfter = 0.0;
        uint32_t numValidTargets = 0;
        uint32_t numTargetsOptimize = 0;
        bool isResultSignificantlyBetter = false;
        int qualityRMSBefore = 0;
        int qualityRMSAfter = 0;
    };

    // Quality limits of the total RMS error (millidegrees): green up to the
    // first, yellow up to the second, red beyond. A result is significantly
    // better when its RMS after is at most this share of the RMS before.
    static constexpr double GREEN_LIMIT = 2.0;
    static constexpr double YELLOW_LIMIT = 5.0;
    static constexpr double BETTER_SHARE = 0.8;
    static const char* const RESULT_FILE; // "LastCompensation.json"

    ScanCompCtrl(RV_1_1::SmartPtr<const RV_1_1::Directory> dataDirectory, std::weak_ptr<IStatusReport> status);
    ~ScanCompCtrl();
    ScanCompCtrl(const ScanCompCtrl&) = delete;
    ScanCompCtrl& operator=(const ScanCompCtrl&) = delete;

    // Opens a session with the scanner at the IPv4 address (the address is
    // read as decimal parts); success means the controller is connected.
    std::unique_ptr<IError> connectToScanner(const RV_1_1::String& ipAddress, std::weak_ptr<IProgress> progress);
    // Ends the session; nothing happens when none is open.
    std::unique_ptr<IError> closeConnection();
    std::unique_ptr<IError> getScannerInfo(DeviceDesk::ScannerInfo& info, DeviceDesk::OnSiteCompInfo& compInfo,
                                           DeviceDesk::ScannerState& state);
    // The connected scanner's folder in the data directory (empty before a connection).
    RV_1_1::String getSubFolderPath();
    std::unique_ptr<IError> orientScanner(std::weak_ptr<IProgress> progress);
    // Measures the targets; the scanner keeps the new parameters until transferParameters.
    std::unique_ptr<IError> runCompensationProcess(std::weak_ptr<IProgress> progress,
                                                   std::weak_ptr<ICancelInfo> cancel,
                                                   std::weak_ptr<OnSiteCompensationResult> result);
    std::unique_ptr<IError> transferParameters(std::weak_ptr<IProgress> progress);

    // The result record computed from a compensation reply's targets (the
    // member "Targets"); an error when the reply holds no usable target.
    static std::unique_ptr<IError> evaluateTargets(const Json::Value& reply, OnSiteCompensationResult& result);

private:
    struct Session {
        std::string address; // canonical IPv4
        std::string token;
    };
    std::unique_ptr<IError> call(const Session& session, const char* method, const std::string& path,
                                 const Json::Value* body, const std::weak_ptr<IProgress>& progress,
                                 const std::weak_ptr<ICancelInfo>& cancel, Json::Value& reply);
    bool currentSession(Session& session) const;
    void sendCancel(const Session& session);
    void storeResult(const OnSiteCompensationResult& result);

    RV_1_1::SmartPtr<const RV_1_1::Directory> dataDirectory_;
    std::weak_ptr<IStatusReport> status_;
    // One exchange with the scanner at a time.
    std::mutex exchange_;
    // The session and the scanner's folder.
    mutable std::mutex state_;
    Session session_;
    bool connected_ = false;
    RV_1_1::String subFolder_;
};

} // namespace Yx
