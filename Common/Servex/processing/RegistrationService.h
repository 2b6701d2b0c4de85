/*
 * Declares a stateless registration interface and its implementation. Both registrations return
 * null on success or an error object that the caller owns, and hand the resulting ScanManager back
 * through the cluster reference. setLockedRecursive changes lock flags only and returns no
 * manager.
 */
#pragma once

#include <memory>
#include <vector>

#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"
#include "Zeduvo/Progress.h"

namespace Yx {

class RegSettings;
class ScanManager;

// The door to the host's scan registration: a cluster's scans, two scans or
// clusters against each other, and a cluster's lock. A registration stops
// when `cancel` (when given) reports cancelled.
class IRegistrationService : public IStatelessService {
public:
    ~IRegistrationService() override = default;
    // folder names the cluster's folder; an object of another kind is answered as unknown.
    virtual std::unique_ptr<IError> registerCluster(const Uuid& folder, const RV_1_1::SmartPtr<RegSettings>& settings,
                                                    RV_1_1::SmartPtr<ScanManager>& cluster,
                                                    std::shared_ptr<Progress> progress,
                                                    std::shared_ptr<ICancelInfo> cancel = {}) const = 0;
    // The objects of between are looked up below whichever of first and second is a folder, so a
    // non-empty between with two single scans is refused.
    virtual std::unique_ptr<IError> registerPair(const Uuid& first, const Uuid& second,
                                                 const RV_1_1::SmartPtr<RegSettings>& settings,
                                                 RV_1_1::SmartPtr<ScanManager>& cluster,
                                                 const std::vector<Uuid>& between,
                                                 std::shared_ptr<ICancelInfo> cancel = {}) const = 0;
    // cluster is the uuid of a ScanManager here, not of a folder as in registerCluster.
    virtual std::unique_ptr<IError> setLockedRecursive(const Uuid& cluster, bool locked) const = 0;
};

class RegistrationService : public IRegistrationService {
public:
    RegistrationService() = default;
    // The default for cancel is taken from the static type of the caller's pointer, so it must
    // stay equal to the one in the interface.
    std::unique_ptr<IError> registerCluster(const Uuid& folder, const RV_1_1::SmartPtr<RegSettings>& settings,
                                            RV_1_1::SmartPtr<ScanManager>& cluster, std::shared_ptr<Progress> progress,
                                            std::shared_ptr<ICancelInfo> cancel = {}) const override;
    std::unique_ptr<IError> registerPair(const Uuid& first, const Uuid& second,
                                         const RV_1_1::SmartPtr<RegSettings>& settings,
                                         RV_1_1::SmartPtr<ScanManager>& cluster, const std::vector<Uuid>& between,
                                         std::shared_ptr<ICancelInfo> cancel = {}) const override;
    std::unique_ptr<IError> setLockedRecursive(const Uuid& cluster, bool locked) const override;
};

} // namespace Yx
