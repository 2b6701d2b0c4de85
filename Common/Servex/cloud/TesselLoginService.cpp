#include "Servex/cloud/TesselLoginService.h"

#include "Host/cloud/Logger.h"
#include "Servex/frame/ErrorFactories.h"

namespace Yx {

namespace {
constexpr const char* kSiteTransform = "8ccd299d-a3b6-4eea-9b0f-af1305baf91f";
}

TesselLoginService::TesselLoginService() : client(new CloudClient()) {}

TesselLoginService::~TesselLoginService() = default;

std::unique_ptr<Reqhub::HttpError> TesselLoginService::login(const RV_1_1::String& subdomain,
                                                             const RV_1_1::String& domain,
                                                             const RV_1_1::String& username,
                                                             const RV_1_1::String& password,
                                                             const RV_1_1::SmartPtr<CloudClient>& target)
{
    // The login runs on a client of its own, outside the lock, so that
    // hand-overs and other logins do not wait for the cloud; its outcome
    // then replaces the service's session as a whole, under the lock: a
    // hand-over copies either the session before or the one after a login,
    // never half of each.
    RV_1_1::SmartPtr<CloudClient> fresh(new CloudClient());
    RV_1_1::SmartPtr<Logger> targetLogger = target ? target->getLogger() : nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The login is written into the target's operation log when it has one.
        fresh->setLogger(targetLogger ? targetLogger : client->getLogger());
    }
    std::unique_ptr<Reqhub::HttpError> result = transformException(fresh->login(subdomain, domain, username, password));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client->setCredentials(fresh->getSubdomain(), fresh->getDomain(), fresh->getUsername(), fresh->getPassword());
        client->setRoleIds(fresh->getRoleIds());
        client->setIsProjectManager(fresh->getIsProjectManager());
        client->setSession(fresh->getSession());
    }
    // Whether the login succeeded or not, the target gets the session.
    if (target)
        transferSessionTo(target);
    return result;
}

std::unique_ptr<Reqhub::HttpError> TesselLoginService::logout()
{
    // The session is taken out under the lock and ended at the cloud outside it.
    RV_1_1::SmartPtr<CloudClient> ending(new CloudClient());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending->setCredentials(client->getSubdomain(), client->getDomain(), client->getUsername(),
                               client->getPassword());
        ending->setSession(client->getSession());
        ending->setLogger(client->getLogger());
        client->setSession({});
        client->setRoleIds({});
        client->setIsProjectManager(false);
    }
    return transformException(ending->logout());
}

std::vector<int> TesselLoginService::getRoleIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return client->getRoleIds();
}

void TesselLoginService::transferSessionTo(const RV_1_1::SmartPtr<CloudClient>& target) const
{
    if (!target)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const RV_1_1::String password = client->getPassword();
    const RV_1_1::String username = client->getUsername();
    const RV_1_1::String domain = client->getDomain();
    const RV_1_1::String subdomain = client->getSubdomain();
    target->setCredentials(subdomain, domain, username, password);
    target->setRoleIds(client->getRoleIds());
    target->setIsProjectManager(client->getIsProjectManager());
    target->setSession(client->getSession());
}

void TesselLoginService::transferSessionFrom(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                                             const RV_1_1::String& username, const RV_1_1::String& password,
                                             const std::vector<int>& roleIds,
                                             const WinHttpClient::SessionObject& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    client->setCredentials(subdomain, domain, username, password);
    client->setRoleIds(roleIds);
    client->setSession(session);
}

std::unique_ptr<Reqhub::HttpError>
TesselLoginService::transformException(const RV_1_1::SmartPtr<const JSONException>& exception)
{
    if (!exception)
        return nullptr;
    // Exact classes: a subclass does not match a row.
    const RV_1_1::YxClass* cls = &exception->getClass();
    if (cls == &AuthenticationException::Class())
        return std::make_unique<Reqhub::UnauthorizedError>();
    if (cls == &AuthorizationException::Class())
        return std::make_unique<Reqhub::ForbiddenError>();
    if (cls == &BadRequestException::Class()) {
        if (exception->getInfo() == BadRequestException::ELEMENT_TOS)
            return std::make_unique<Reqhub::BadRequestError>(
                std::make_unique<ValidationError>(std::vector<std::string>{}));
        return std::make_unique<Reqhub::BadRequestError>(
            std::make_unique<InvalidValueError>(exception->getInfo().stringUTF8()));
    }
    if (cls == &ConnectionException::Class())
        return std::make_unique<Reqhub::InternalServerError>(
            std::make_unique<NetworkError>(exception->getInfo().stringUTF8(), nullptr));
    if (cls == &ServerResponseException::Class())
        return std::make_unique<Reqhub::InternalServerError>(
            std::make_unique<ReadError>(exception->getInfo().stringUTF8()));
    return std::make_unique<Reqhub::InternalServerError>(makeUnexpectedError(kSiteTransform));
}

} // namespace Yx
