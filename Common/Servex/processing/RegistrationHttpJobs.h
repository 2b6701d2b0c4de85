#pragma once

#include <memory>

#include <json/value.h>

#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/Progress.h"

namespace Yx {
class RegSettings;
}

// Reads "RegistrationSettings" (absent: an empty object) into settings.
std::unique_ptr<Yx::IError> readRegistrationSettings(const Json::Value& parameters,
                                                     RV_1_1::SmartPtr<Yx::RegSettings>& settings);
// "Cluster" and the settings of a cluster job.
std::unique_ptr<Yx::IError> readClusterParameters(const Json::Value& parameters,
                                                  RV_1_1::SmartPtr<Yx::RegSettings>& settings, Yx::Uuid& cluster);
// "Pair" and the settings of a pairwise job.
std::unique_ptr<Yx::IError> readPairParameters(const Json::Value& parameters,
                                               RV_1_1::SmartPtr<Yx::RegSettings>& settings, Yx::Uuid& first,
                                               Yx::Uuid& second);

// The job "ClusterRegistrationHttpJob": registers the scans of a cluster.
namespace ClusterRegistrationHttpJob {
std::unique_ptr<Yx::IError> perform(std::shared_ptr<IProgress> progress, std::shared_ptr<Yx::ICancelInfo> cancel,
                                    const Json::Value& parameters, Json::Value& result);
}

// The job "PairwiseRegistrationHttpJob": registers two scans or clusters
// against each other inside their common cluster.
namespace PairwiseRegistrationHttpJob {
std::unique_ptr<Yx::IError> perform(std::shared_ptr<IProgress> progress, std::shared_ptr<Yx::ICancelInfo> cancel,
                                    const Json::Value& parameters, Json::Value& result);
}
