#pragma once

#include <memory>
#include <vector>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Reqhub/HttpError.h"

namespace Yx {
class JsonRequestCallback;
class Object;
class ScanManager;
class IError;
} // namespace Yx

// The cluster named by the route's "uuid"; an HTTP error to answer otherwise.
std::unique_ptr<Reqhub::HttpError> resolveClusterFromRoute(Yx::JsonRequestCallback& request,
                                                           RV_1_1::SmartPtr<Yx::ScanManager>& cluster);
// Fixes the current target correspondences of the objects' scans; the
// error of the host's correspondence finder, null on success. Takes the
// current context's model lock.
std::unique_ptr<Yx::IError> forceTargetCorrespondences(const std::vector<RV_1_1::SmartPtr<Yx::Object>>& objects);

// GET /kv/v1/registrations/{uuid}/pointstatistics
namespace RegistrationTensionPointStatisticsHandler {
void get(Yx::JsonRequestCallback& request);
}

// GET /kv/v1/registrations/{uuid}/targetstatistics
namespace RegistrationTensionTargetStatisticsHandler {
void get(Yx::JsonRequestCallback& request);
}

// POST /kv/v1/registrations/{uuid}/lockrecursive
namespace RegistrationLockHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}

// POST /kv/v1/registrations/correspondences/force
namespace TargetCorrespondenceHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}
