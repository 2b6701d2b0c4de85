#pragma once

// The host's client of the Tessel cloud service (libcurl). The wire
// protocol is documented in the README ("Cloud service"); in short:
//   root        https://<sub-domain>.<domain>/, or KAVEN_CLOUD_ROOT
//   login       POST   api/v1/session {"username", "password"}
//   logout      DELETE api/v1/session
//   projects    GET    api/v1/projects
//   classes ... GET    api/v1/projects/{id}/classes|categories|tags?shared=0|1&all=0|1
//   objects     POST   api/v1/projects/{id}/objects/{route}/query
//   upload      POST   api/v1/projects/{id}/entities, then PUT .../entities/{e}/data/{d}
//   clean-up    DELETE .../entities/{e}/data/{d}, DELETE .../entities/{e}
// Failures are the host's exception objects: AuthenticationException (401),
// AuthorizationException (403), BadRequestException (400, its text the
// refused element), ConnectionException (no connection, a name that does not
// resolve, a time-out, a certificate that is not trusted) and
// ServerResponseException (any other status, or a reply that is not the JSON
// the call expects).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"

namespace WinHttpClient {

// A web session: the bearer token of a login and the cookies the service set.
struct SessionObject {
    std::string token;
    std::map<std::string, std::string> cookies;
    bool operator==(const SessionObject& other) const = default;
};

} // namespace WinHttpClient

namespace Yx {

class Logger;

class CloudClient : public RV_1_1::RefCounted {
public:
    // Time-outs of every client of the process, in milliseconds: connecting
    // (name resolution included), a whole JSON call, and an upload that
    // moves no byte.
    struct Timeouts {
        long connectMs = 10000;
        long requestMs = 60000;
        long stallMs = 60000;
    };
    static void setTimeouts(const Timeouts& timeouts);
    static Timeouts getTimeouts();
    // The largest reply body read (JSON calls).
    static constexpr size_t MAX_REPLY_BYTES = 32u * 1024u * 1024u;

    // Makes a body piece by piece: fills up to `size` bytes and answers how
    // many it wrote, 0 at the end, or PRODUCE_FAILED to abort the request.
    static constexpr size_t PRODUCE_FAILED = static_cast<size_t>(-1);
    using Producer = std::function<size_t(char* buffer, size_t size)>;

    CloudClient();
    ~CloudClient() override;

    // Logs in with the credentials (which the client keeps, also when the
    // login fails): the session, the role identifiers and the project-manager
    // flag come from the reply. Null on success.
    RV_1_1::SmartPtr<JSONException> login(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                                          const RV_1_1::String& username, const RV_1_1::String& password);
    // Ends the session at the service; the client forgets it in any case.
    RV_1_1::SmartPtr<JSONException> logout();

    RV_1_1::SmartPtr<Logger> getLogger() const;
    void setLogger(RV_1_1::SmartPtr<Logger> logger);

    void setCredentials(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                        const RV_1_1::String& username, const RV_1_1::String& password);
    RV_1_1::String getSubdomain() const;
    RV_1_1::String getDomain() const;
    RV_1_1::String getUsername() const;
    RV_1_1::String getPassword() const;
    std::vector<int> getRoleIds() const;
    void setRoleIds(const std::vector<int>& roleIds);
    bool getIsProjectManager() const;
    void setIsProjectManager(bool value);
    WinHttpClient::SessionObject getSession() const;
    void setSession(const WinHttpClient::SessionObject& session);

    // The address every call is made below ("https://sub.domain/" or the
    // environment's KAVEN_CLOUD_ROOT); an exception when it is not usable.
    RV_1_1::SmartPtr<JSONException> rootAddress(std::string& root) const;

protected:
    // One JSON call: `path` below the root (segments already encoded), an
    // optional JSON body, the statuses that count as success. `reply` gets
    // the parsed body (null for an empty one); a body that is no JSON is a
    // ServerResponseException.
    RV_1_1::SmartPtr<JSONException> call(const char* method, const std::string& path, const Json::Value* body,
                                         std::initializer_list<long> success, Json::Value* reply);
    // Sends a body produced piece by piece (see Producer). `length` is the
    // body's size, or -1 when it is not known (the body is then sent chunked).
    RV_1_1::SmartPtr<JSONException> send(const char* method, const std::string& path, const std::string& contentType,
                                         const Producer& produce, long long length,
                                         std::initializer_list<long> success);
    // Percent-encodes one path segment.
    static std::string segment(const RV_1_1::String& text);
    static std::string segment(const std::string& utf8);
    void logLine(const std::string& text) const;

private:
    struct Exchange;
    RV_1_1::SmartPtr<JSONException> perform(Exchange& exchange, std::initializer_list<long> success);

    mutable std::mutex mutex_;
    RV_1_1::String subdomain_, domain_, username_, password_;
    std::vector<int> roleIds_;
    bool projectManager_ = false;
    WinHttpClient::SessionObject session_;
    RV_1_1::SmartPtr<Logger> logger_;
};

// Lists what a cloud project holds.
class CloudDownloader : public CloudClient {
public:
    // The cloud projects of the logged-in user: an array of project objects
    // {"ProjectUuid", "DisplayName", "ExportUuid", "UploadState", "State", ...}.
    RV_1_1::SmartPtr<JSONException> getProjects(Json::Value& projects);
    // Later calls refer to this cloud project.
    void setProjectId(const RV_1_1::String& projectId);
    RV_1_1::String getProjectId() const;
    // Classes [{"ClassName", "Route", ...}], categories and tags (texts) of
    // the project: own ones, with `shared` also the shared ones, with `all`
    // every one the user may see.
    RV_1_1::SmartPtr<JSONException> getClasses(Json::Value& classes, bool shared, bool all);
    RV_1_1::SmartPtr<JSONException> getCategories(std::vector<RV_1_1::String>& categories, bool shared, bool all);
    RV_1_1::SmartPtr<JSONException> getTags(std::vector<RV_1_1::String>& tags, bool shared, bool all);
    // The objects of one class (by its route) that match the filters: an
    // array of cloud objects {"Class", "Uuid", "Name", "ParentUuid",
    // "DisplayName", ...}.
    RV_1_1::SmartPtr<JSONException> getObjectsOfClass(Json::Value& objects, const RV_1_1::String& classRoute,
                                                      bool includeShared, bool projectManagerAccess,
                                                      bool filterByCategory, bool filterByTag,
                                                      const std::vector<RV_1_1::String>& categories,
                                                      const std::vector<RV_1_1::String>& tags);

private:
    RV_1_1::SmartPtr<JSONException> getTexts(const char* what, std::vector<RV_1_1::String>& out, bool shared, bool all);
    std::string projectPath() const;

    mutable std::mutex projectMutex_;
    RV_1_1::String projectId_;
};

} // namespace Yx
