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
    std::unique_ptr<Reqhub::HttpError> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const RV_1_1::SmartPtr<Logger> own = client->getLogger();
        RV_1_1::SmartPtr<Logger> targetLogger;
        if (target)
            targetLogger = target->getLogger();
        // The login is written into the target's operation log.
        if (targetLogger)
            client->setLogger(targetLogger);
        result = transformException(client->login(subdomain, domain, username, password));
        if (targetLogger)
            client->setLogger(own);
    }
    // Whether the login succeeded or not, the target gets the session.
    if (target)
        transferSessionTo(target);
    return result;
}

std::unique_ptr<Reqhub::HttpError> TesselLoginService::logout()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transformException(client->logout());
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
