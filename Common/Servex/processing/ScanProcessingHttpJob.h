#pragma once

// The job kind "ProcessingHttpJob": pre-processes one scan of the open
// project, with the compute-node worker when the application processes on
// nodes and the scan can be processed there, else inside the host (one such
// local run at a time).
//
// Parameters: {"ObjectUuid": text, "Force": bool, "Settings": object (optional;
// the pre-processing settings' keys, default the application's settings)}.

#include <memory>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Host/model/ProjectObjects.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/Progress.h"

namespace Yx {

class PreprocessSettings;

namespace ScanProcessingHttpJob {

inline const char* const JOB_TYPE = "ProcessingHttpJob";

std::unique_ptr<IError> perform(std::shared_ptr<IProgress> progress, std::shared_ptr<ICancelInfo> cancel,
                                const Json::Value& parameters, Json::Value& result);
// Megabytes the job needs: 48 per million grid cells (at least one million)
// plus 500; -1 for a scan without points.
std::unique_ptr<IError> resourceEstimate(const Json::Value& parameters, int& amount);
// Hundredths of a second the next job start waits after this one:
// 4000 / r / r for the scan's resolution divisor r; -1 when r is unknown.
std::unique_ptr<IError> startupDelay(const Json::Value& parameters, int& amount);
std::unique_ptr<IError> getScanByUuid(const Uuid& uuid, RV_1_1::SmartPtr<PtSetObject>& scan);

} // namespace ScanProcessingHttpJob

std::unique_ptr<IError> readScanProcessingParameters(const Json::Value& parameters, Uuid& uuid);
std::unique_ptr<IError> readPreprocessSettings(const Json::Value& parameters,
                                               RV_1_1::SmartPtr<PreprocessSettings>& settings);
std::unique_ptr<IError> isMultiNodeProcessingEnabled(bool& enabled);

} // namespace Yx
