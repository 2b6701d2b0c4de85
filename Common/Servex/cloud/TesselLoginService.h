#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/cloud/CloudClient.h"
#include "Reqhub/HttpError.h"
#include "Zeduvo/IService.h"

namespace Yx {

// The application's one session with the Tessel cloud service. Other cloud
// components never log in: they make a client of their own and take the
// session over (transferSessionTo).
class ITesselLoginService : public IStatefulService {
public:
    ~ITesselLoginService() override = default;
    // Logs in with the credentials; with a target client, the login is
    // written into the target's operation log and the session (also a failed
    // one) is copied into the target afterwards. Null on success.
    virtual std::unique_ptr<Reqhub::HttpError> login(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                                                     const RV_1_1::String& username, const RV_1_1::String& password,
                                                     const RV_1_1::SmartPtr<CloudClient>& target) = 0;
    virtual void transferSessionFrom(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                                     const RV_1_1::String& username, const RV_1_1::String& password,
                                     const std::vector<int>& roleIds, const WinHttpClient::SessionObject& session) = 0;
    virtual void transferSessionTo(const RV_1_1::SmartPtr<CloudClient>& target) const = 0;
    virtual std::vector<int> getRoleIds() const = 0;
    virtual std::unique_ptr<Reqhub::HttpError> logout() = 0;
};

class TesselLoginService : public ITesselLoginService {
public:
    TesselLoginService();
    ~TesselLoginService() override;

    std::unique_ptr<Reqhub::HttpError> login(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                                             const RV_1_1::String& username, const RV_1_1::String& password,
                                             const RV_1_1::SmartPtr<CloudClient>& target) override;
    void transferSessionFrom(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                             const RV_1_1::String& username, const RV_1_1::String& password,
                             const std::vector<int>& roleIds, const WinHttpClient::SessionObject& session) override;
    void transferSessionTo(const RV_1_1::SmartPtr<CloudClient>& target) const override;
    std::vector<int> getRoleIds() const override;
    std::unique_ptr<Reqhub::HttpError> logout() override;

    // The HTTP error of a cloud client's failure (null for none): 401 and 403
    // without a cause, 400 for a refused request, 500 for the rest.
    static std::unique_ptr<Reqhub::HttpError> transformException(const RV_1_1::SmartPtr<const JSONException>& exception);

private:
    // Login, logout and the hand-overs run on several request threads at
    // once; the client is read and changed under this lock only, so that a
    // hand-over never copies half of a login.
    mutable std::mutex mutex_;
    RV_1_1::SmartPtr<CloudClient> client;
};

} // namespace Yx
