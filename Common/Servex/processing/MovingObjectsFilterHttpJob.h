#pragma once

#include <memory>
#include <vector>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/Progress.h"

namespace Yx {
class PtSetObject;
}

// The job kind "MovingObjectsFilterHttpJob": removes the points of moving
// objects from a group of overlapping scans. Parameters:
//   {"Scans": [uuid text, ...] (at least 2),
//    "Settings": {"MovingObjectsFilter.Sensitivity": 0.01..0.3,
//                 "MovingObjectsFilter.OverlapThreshold": integer 10..100 (percent),
//                 "MovingObjectsFilter.MaxRefScans": integer 1..(number of scans - 1)}}
namespace MovingObjectsFilterHttpJob {

// Null when the parameters are acceptable, else the first failure.
std::unique_ptr<Yx::IError> validateParams(const Json::Value& parameters);
// Reads the three settings of validated parameters.
void decodeJson(const Json::Value& parameters, float& sensitivity, int& overlapThreshold, int& maxRefScans);
// The scan of that identifier in the current model context.
std::unique_ptr<Yx::IError> getScanByUuid(const Yx::Uuid& uuid, RV_1_1::SmartPtr<Yx::PtSetObject>& scan);
std::unique_ptr<Yx::IError> getScans(const std::vector<Yx::Uuid>& uuids,
                                     std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>>& scans);
// The job body.
std::unique_ptr<Yx::IError> perform(std::shared_ptr<IProgress> progress, std::shared_ptr<Yx::ICancelInfo> cancel,
                                    const Json::Value& parameters, Json::Value& result);

} // namespace MovingObjectsFilterHttpJob
