/*
 * Plays a cloud service in memory, over HTTP or HTTPS, and keeps a record of what it was asked.
 * The server hands each request to Impl::handle(), which turns the path into a call name, applies
 * a planned delay or failure, lets answer() work on the stored data, records the request and then
 * replies. Apart from login, a known call needs the token that a login returned. The test's thread
 * fills and inspects the data while server threads answer, so one mutex guards it all. decodeCpe()
 * stands apart and unpacks point data strictly, so that a test can check an upload.
 */
#include "peers/cloud/CloudPeer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>
#include <zlib.h>

#include "Reqhub/HttpServer.h"
#include "Reqhub/IRouter.h"
#include "peers/cloud/TlsFront.h"

namespace cloudpeer {

// The names that callOf() can return, which are also the keys for failCall(), delayCall() and
// requests(call).
const std::vector<std::string> CloudPeer::CALLS = {"login",      "logout",       "projects",  "classes",
                                                   "categories", "tags",         "objects",   "createEntity",
                                                   "putData",    "deleteData",   "deleteEntity"};

namespace {

std::string jsonText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Returns false for malformed text and drops the parser's message. An array or a number is
// accepted too, so callers that need an object check for one.
bool parseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// Turns "a%2Fb" into "a/b". A % without two hex digits behind it is copied as it stands, and a +
// stays a +.
std::string percentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own step then passes the % sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits first and decodes each part afterwards, so an encoded slash stays inside its part. Empty
// parts are dropped: "/api//v1/" gives "api" and "v1".
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty())
            parts.push_back(percentDecode(part));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// The prefix followed by 16 hex digits. The generator is shared by the server threads and has a
// lock of its own; login() and createEntity() come here while holding the peer's mutex, so nothing
// here may take that one.
std::string randomId(const char* prefix)
{
    static std::mutex mutex;
    static std::mt19937_64 random(std::random_device{}());
    std::lock_guard<std::mutex> lock(mutex);
    char text[40];
    std::snprintf(text, sizeof text, "%s%016llx", prefix, static_cast<unsigned long long>(random()));
    return text;
}

// A value outside the enumeration gives "?", which matches no call and so ends in a 404.
const char* methodName(Reqhub::RequestMethod method)
{
    switch (method) {
    case Reqhub::RequestMethod::GET: return "GET";
    case Reqhub::RequestMethod::HEAD: return "HEAD";
    case Reqhub::RequestMethod::POST: return "POST";
    case Reqhub::RequestMethod::PUT: return "PUT";
    case Reqhub::RequestMethod::PATCH: return "PATCH";
    case Reqhub::RequestMethod::DELETE: return "DELETE";
    case Reqhub::RequestMethod::OPTIONS: return "OPTIONS";
    }
    return "?";
}

// What the peer knows of one project. The record is what the "projects" call returns; the lists
// are served by calls of their own.
struct Project {
    Json::Value record;
    std::vector<Json::Value> classes;
    std::vector<std::pair<std::string, std::string>> categories; // name, scope
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<Json::Value> objects;
};

// "all" overrides "shared". Without either, only entries with scope "own" or an empty scope count;
// with "shared", only those with scope "shared". Any other scope text shows up only under "all".
bool inScope(const std::string& scope, bool shared, bool all)
{
    if (all)
        return true;
    return shared ? scope == "shared" : (scope.empty() || scope == "own");
}

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

Reply jsonReply(int status, const Json::Value& value)
{
    return {status, jsonText(value)};
}

// A 400 whose body names the field that was not accepted. Callers return at once, so only the
// first bad field is reported.
Reply refused(const std::string& element)
{
    Json::Value value(Json::objectValue);
    value["element"] = element;
    return jsonReply(400, value);
}

} // namespace

// The router of the server and the peer's whole state in one object. The server holds a pointer to
// it that does not own it, so the server has to go first; the destructor of CloudPeer sees to that
// through stop().
struct CloudPeer::Impl : public Reqhub::IRouter {
    Options options;
    std::unique_ptr<Reqhub::HttpServer> server;
    std::unique_ptr<TlsFront> tls;
    // The last port of the plain server, so that port() still has an answer after stop().
    uint16_t stoppedPort = 0;

    // Guards everything declared below. The options are read without it, because they are set
    // before the server exists and not changed later.
    mutable std::mutex mutex;
    std::vector<Json::Value> users;
    std::map<std::string, Json::Value> sessions; // token -> user
    // The ids in the order they were added, since the map would list them sorted.
    std::vector<std::string> projectOrder;
    std::map<std::string, Project> projects;
    std::map<std::string, Entity> entities;      // by entity id
    // Order of creation; it must hold the same ids as the map, because entities() looks up each
    // one with at().
    std::vector<std::string> entityOrder;
    struct Failure {
        int status;
        std::string body;
        // How many more calls get this failure; the entry is removed when it reaches 0.
        int times;
    };
    std::map<std::string, Failure> failures;
    std::map<std::string, std::chrono::milliseconds> delays;
    std::vector<RecordedRequest> recorded;

    bool findRoute(const std::string&, const Reqhub::Route*&, Reqhub::WebsocketHandlerFactory&) override
    {
        return false;
    }
    bool findRoute(const std::string&, const Reqhub::Route*&, Reqhub::HttpHandlerFactory&) override { return false; }
    // Accepts any path, so that requests to unknown paths also reach handle(), get their 404 and
    // are recorded. There is no route object, as handle() takes the path apart itself.
    bool findRoute(const std::string&, const Reqhub::Route*& route, Reqhub::MethodHandlerList& handlers) override
    {
        route = nullptr;
        for (auto m : {Reqhub::RequestMethod::GET, Reqhub::RequestMethod::POST, Reqhub::RequestMethod::PUT,
                       Reqhub::RequestMethod::DELETE, Reqhub::RequestMethod::PATCH})
            handlers.emplace_back(m, [this, m](Reqhub::RequestCallback& request, const std::vector<uint8_t>& body,
                                               const std::string& contentType) {
                handle(m, request, body, contentType);
            });
        return true;
    }
    // Without a method this only lists those on offer; with one it returns a handler, whatever the
    // path.
    bool findMethodHandler(const std::string&, const Reqhub::RequestMethod* method, const Reqhub::Route*& route,
                           Reqhub::RawHandler& handler, std::vector<Reqhub::RequestMethod>& methods) override
    {
        route = nullptr;
        if (!method) {
            methods = {Reqhub::RequestMethod::GET, Reqhub::RequestMethod::POST, Reqhub::RequestMethod::PUT,
                       Reqhub::RequestMethod::DELETE};
            return true;
        }
        // Copied, because the handler may run after the pointer's target is gone.
        const Reqhub::RequestMethod m = *method;
        handler = [this, m](Reqhub::RequestCallback& request, const std::vector<uint8_t>& body,
                            const std::string& contentType) { handle(m, request, body, contentType); };
        return true;
    }

    // The call a request makes, and its path parameters.
    static std::string callOf(const std::string& method, const std::vector<std::string>& p,
                              std::map<std::string, std::string>& params)
    {
        // Works on the decoded parts and returns an empty string for whatever it does not know.
        // DELETE /api/v1/projects/P/entities/E/data/D has eight parts and becomes "deleteData"
        // with project P, entity E and data D.
        if (p.size() < 3 || p[0] != "api" || p[1] != "v1")
            return "";
        if (p.size() == 3 && p[2] == "session")
            return method == "POST" ? "login" : method == "DELETE" ? "logout" : "";
        if (p[2] != "projects")
            return "";
        if (p.size() == 3)
            return method == "GET" ? "projects" : "";
        // Set before any of the calls below is returned, so answer() can use at("project") without
        // a check.
        params["project"] = p[3];
        if (p.size() == 5 && method == "GET" && (p[4] == "classes" || p[4] == "categories" || p[4] == "tags"))
            return p[4];
        if (p.size() == 7 && p[4] == "objects" && p[6] == "query" && method == "POST") {
            params["route"] = p[5];
            return "objects";
        }
        if (p.size() >= 5 && p[4] == "entities") {
            if (p.size() == 5)
                return method == "POST" ? "createEntity" : "";
            params["entity"] = p[5];
            if (p.size() == 6)
                return method == "DELETE" ? "deleteEntity" : "";
            if (p.size() == 8 && p[6] == "data") {
                params["data"] = p[7];
                return method == "PUT" ? "putData" : method == "DELETE" ? "deleteData" : "";
            }
        }
        return "";
    }

    // "a=1&b&a=2" gives a = "2" and b = "": the last of equal names wins, and a name without = has
    // an empty value. Pairs are split before decoding, so an encoded & stays part of its value.
    static std::map<std::string, std::string> queryOf(const std::string& query)
    {
        std::map<std::string, std::string> out;
        size_t start = 0;
        while (start < query.size()) {
            size_t amp = query.find('&', start);
            if (amp == std::string::npos)
                amp = query.size();
            const std::string pair = query.substr(start, amp - start);
            const size_t eq = pair.find('=');
            out[percentDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
            start = amp + 1;
        }
        return out;
    }

    // Runs on the server's threads, several at a time. It takes the mutex in short sections and
    // never while sleeping, so a delayed call does not hold up the others.
    void handle(Reqhub::RequestMethod m, Reqhub::RequestCallback& request, const std::vector<uint8_t>& bytes,
                const std::string& contentType)
    {
        RecordedRequest record;
        record.method = methodName(m);
        record.path = request.getRoute();
        record.query = request.getQuery();
        record.contentType = contentType;
        record.accept = request.getRequestHeader(Reqhub::RequestHeaderField::Accept);
        record.authorization = request.getRequestHeader(Reqhub::RequestHeaderField::Authorization);
        record.subdomain = request.getRequestHeaderNamed("X-Tessel-Subdomain");
        record.bodyBytes = bytes.size();
        std::map<std::string, std::string> params;
        record.call = callOf(record.method, splitPath(record.path), params);
        std::string body(bytes.begin(), bytes.end());
        // An upload can be huge, so the record keeps only its size; the content itself is stored
        // with the entity.
        if (record.call != "putData")
            record.body = body;

        std::chrono::milliseconds delay{0};
        Reply reply;
        bool failed = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (auto d = delays.find(record.call); d != delays.end())
                delay = d->second;
            // Uses up one planned failure: with times = 2 the next two such calls fail and the
            // third is answered normally. A failing call still waits for its delay.
            if (auto f = failures.find(record.call); f != failures.end() && f->second.times > 0) {
                reply = {f->second.status, f->second.body};
                if (--f->second.times == 0)
                    failures.erase(f);
                failed = true;
            }
        }
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        // A planned failure skips this, so the call leaves sessions and entities untouched.
        if (!failed)
            reply = answer(record, params, body);
        record.status = reply.status;
        {
            // Recorded before the response goes out, so a client that has its reply will find the
            // request in requests().
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back(record);
        }
        if (options.verbose)
            std::fprintf(stderr, "cloud peer: %s %s -> %d\n", record.method.c_str(), record.path.c_str(),
                         reply.status);
        request.sendResponse(static_cast<Reqhub::StatusCode>(reply.status),
                             std::vector<uint8_t>(reply.body.begin(), reply.body.end()),
                             reply.status == 204 ? std::string() : reply.contentType);
    }

    // Answers one call; takes the lock itself.
    Reply answer(const RecordedRequest& record, const std::map<std::string, std::string>& params,
                 const std::string& body)
    {
        // Comes before the session check: an unknown path is a 404 even without a token.
        if (record.call.empty())
            return jsonReply(404, Json::Value(Json::objectValue));
        // Held until the reply is ready. login(), objects() and createEntity() rely on it and must
        // not lock again, as the mutex is not recursive.
        std::lock_guard<std::mutex> lock(mutex);
        if (record.call == "login")
            return login(body);
        // Every other call needs a session.
        const std::string bearer = "Bearer ";
        if (record.authorization.rfind(bearer, 0) != 0 || !sessions.count(record.authorization.substr(bearer.size())))
            return jsonReply(401, Json::Value(Json::objectValue));
        // The rest of the header behind "Bearer " is the token, compared exactly.
        const std::string token = record.authorization.substr(bearer.size());
        if (record.call == "logout") {
            sessions.erase(token);
            return {204, ""};
        }
        if (record.call == "projects") {
            Json::Value list(Json::arrayValue);
            for (const auto& id : projectOrder)
                list.append(projects[id].record);
            return jsonReply(200, list);
        }
        // An id that was never added ends in 404 for all the calls below.
        auto project = projects.find(params.at("project"));
        if (project == projects.end())
            return jsonReply(404, Json::Value(Json::objectValue));
        Project& p = project->second;
        const auto query = queryOf(record.query);
        const bool shared = query.count("shared") && query.at("shared") == "1";
        const bool all = query.count("all") && query.at("all") == "1";
        if (record.call == "classes") {
            Json::Value list(Json::arrayValue);
            for (const auto& cls : p.classes)
                if (inScope(cls.get("Scope", "own").asString(), shared, all)) {
                    // "Scope" serves only to choose the entries, so it is taken out of a copy and
                    // the stored class keeps it.
                    Json::Value entry = cls;
                    entry.removeMember("Scope");
                    list.append(entry);
                }
            return jsonReply(200, list);
        }
        if (record.call == "categories" || record.call == "tags") {
            Json::Value list(Json::arrayValue);
            for (const auto& [name, scope] : record.call == "tags" ? p.tags : p.categories)
                if (inScope(scope, shared, all))
                    list.append(name);
            return jsonReply(200, list);
        }
        if (record.call == "objects")
            return objects(p, params.at("route"), body);
        if (record.call == "createEntity")
            return createEntity(params.at("project"), body);
        auto entity = entities.find(params.at("entity"));
        // An entity is found only through its own project; under another project's path it counts
        // as missing.
        if (entity == entities.end() || entity->second.projectId != params.at("project"))
            return jsonReply(404, Json::Value(Json::objectValue));
        if (record.call == "putData" || record.call == "deleteData") {
            // The data id must be the one createEntity() handed out together with the entity.
            if (entity->second.dataId != params.at("data"))
                return jsonReply(404, Json::Value(Json::objectValue));
            if (record.call == "putData") {
                entity->second.data = body;
                // Kept apart from the content, so an empty upload can be told from none.
                entity->second.hasData = true;
            } else {
                entity->second.data.clear();
                entity->second.hasData = false;
            }
            return {204, ""};
        }
        // deleteEntity
        entityOrder.erase(std::remove(entityOrder.begin(), entityOrder.end(), entity->first), entityOrder.end());
        // Last, because the line above still reads the key through this iterator.
        entities.erase(entity);
        return {204, ""};
    }

    // Checks the form first (400), then name and password (401), then whether the user is barred
    // (403) or has not accepted the terms (400). The last two are seen only with the right
    // password.
    Reply login(const std::string& body)
    {
        Json::Value request;
        if (!parseJson(body, request) || !request.isObject())
            return refused("body");
        if (!request["username"].isString())
            return refused("username");
        if (!request["password"].isString())
            return refused("password");
        for (const auto& user : users) {
            if (user["username"].asString() != request["username"].asString())
                continue;
            // The first user of that name decides; a wrong password gives the same 401 as an
            // unknown name.
            if (user["password"].asString() != request["password"].asString())
                break;
            if (user.get("forbidden", false).asBool())
                return jsonReply(403, Json::Value(Json::objectValue));
            if (!user.get("termsAccepted", true).asBool())
                return refused("TermsOfService");
            const std::string token = randomId("t");
            // Every login adds a session with its own token, so one user can hold several, and a
            // logout ends just the one. The user is copied into it.
            sessions[token] = user;
            Json::Value reply(Json::objectValue);
            reply["token"] = token;
            reply["roleIds"] = user.isMember("roleIds") ? user["roleIds"] : Json::Value(Json::arrayValue);
            reply["isProjectManager"] = user.get("isProjectManager", false).asBool();
            return jsonReply(200, reply);
        }
        return jsonReply(401, Json::Value(Json::objectValue));
    }

    // True if the two lists share a value. An empty list of wanted values matches nothing, so a
    // filter switched on with an empty list hides every object.
    static bool matchesAny(const Json::Value& values, const Json::Value& wanted)
    {
        for (const auto& want : wanted)
            for (const auto& value : values)
                if (value == want)
                    return true;
        return false;
    }

    Reply objects(const Project& p, const std::string& route, const std::string& body)
    {
        Json::Value request;
        if (!parseJson(body, request) || !request.isObject())
            return refused("body");
        // A missing key reads as null, which is no bool, so all four have to be sent.
        for (const char* key : {"includeShared", "projectManagerAccess", "filterByCategory", "filterByTag"})
            if (!request[key].isBool())
                return refused(key);
        if (!request["categories"].isArray())
            return refused("categories");
        if (!request["tags"].isArray())
            return refused("tags");
        // The path names a class by its "Route", while objects refer to it by "ClassName", so the
        // one is translated into the other. If several classes share a route, the last one counts.
        std::string className;
        for (const auto& cls : p.classes)
            if (cls["Route"].asString() == route)
                className = cls["ClassName"].asString();
        if (className.empty())
            return jsonReply(404, Json::Value(Json::objectValue));
        Json::Value list(Json::arrayValue);
        for (const auto& object : p.objects) {
            if (object["Class"].asString() != className)
                continue;
            if (object.get("Shared", false).asBool() && !request["includeShared"].asBool())
                continue;
            // The two filters are combined: with both switched on, an object needs a matching
            // category and a matching tag.
            if (request["filterByCategory"].asBool() && !matchesAny(object["Categories"], request["categories"]))
                continue;
            if (request["filterByTag"].asBool() && !matchesAny(object["Tags"], request["tags"]))
                continue;
            list.append(object);
        }
        return jsonReply(200, list);
    }

    // Registers an entity without data and returns the two ids that the path of the later upload
    // needs.
    Reply createEntity(const std::string& projectId, const std::string& body)
    {
        Json::Value request;
        if (!parseJson(body, request) || !request.isObject())
            return refused("body");
        if (!request["displayName"].isString())
            return refused("displayName");
        // A missing format is null and differs from "CPE" as well, so it is refused here too.
        if (request["format"] != "CPE")
            return refused("format");
        // The type is tested first, so asDouble() never meets a text; 0 and negative values are
        // refused.
        if (!request["quantization"].isNumeric() || request["quantization"].asDouble() <= 0)
            return refused("quantization");
        if (!request["colorDepth"].isInt() || (request["colorDepth"].asInt() != 0 && request["colorDepth"].asInt() != 1))
            return refused("colorDepth");
        if (!request["reflections"].isBool())
            return refused("reflections");
        if (!request["normals"].isBool())
            return refused("normals");
        Entity entity;
        entity.entityId = randomId("e");
        entity.dataId = randomId("d");
        entity.projectId = projectId;
        entity.request = request;
        entities[entity.entityId] = entity;
        entityOrder.push_back(entity.entityId);
        Json::Value reply(Json::objectValue);
        // Indexing a missing member creates it, so these lines build the nested objects "entity"
        // and "upload".
        reply["entity"]["EntityId"] = entity.entityId;
        reply["entity"]["DisplayName"] = request["displayName"];
        reply["upload"]["DataId"] = entity.dataId;
        return jsonReply(201, reply);
    }
};

// The plain server starts first in either case. With TLS it takes any free port, and the front is
// then given the requested port and the one the server got.
CloudPeer::CloudPeer(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
    // The peer is a sink of large uploads: it holds whole bodies.
    Reqhub::ServerOptions serverOptions;
    // 4 * 2^30 = 4294967296 bytes. The cast comes before the shift because the result does not fit
    // into an int.
    serverOptions.maxBodyBytes = size_t(4) << 30;
    serverOptions.maxJsonBodyBytes = size_t(4) << 30;
    // A delayed call occupies one handler thread while it sleeps, so there have to be enough for
    // the others.
    serverOptions.handlerThreads = 16;
    serverOptions.verbose = false;
    // The router is the peer itself; the shared pointer must not delete it.
    std::shared_ptr<Reqhub::IRouter> router(impl_.get(), [](Reqhub::IRouter*) {});
    impl_->server = std::make_unique<Reqhub::HttpServer>(router, options.tls ? 0 : options.port, serverOptions);
    if (options.tls)
        impl_->tls = std::make_unique<TlsFront>(options.port, impl_->server->getPort());
}

CloudPeer::~CloudPeer()
{
    stop();
}

// With TLS this is the port of the front, since clients talk to that one. Without it, the port
// stays known after stop(), so a test can still address the stopped peer.
uint16_t CloudPeer::port() const
{
    if (impl_->tls)
        return impl_->tls->port();
    return impl_->server ? impl_->server->getPort() : impl_->stoppedPort;
}

std::string CloudPeer::root() const
{
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/";
}

// Empty without TLS.
std::string CloudPeer::caFile() const
{
    return impl_->tls ? impl_->tls->caFile() : std::string();
}

void CloudPeer::addUser(const Json::Value& user)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->users.push_back(user);
}

// Adding an id again replaces the record but keeps its place in the list and its classes, tags,
// categories and objects.
void CloudPeer::addProject(const Json::Value& project)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const std::string id = project["ProjectUuid"].asString();
    if (!impl_->projects.count(id))
        impl_->projectOrder.push_back(id);
    impl_->projects[id].record = project;
}

// Call addProject() first: indexing creates a missing project, and addProject() puts an id in the
// list only if the map does not have it yet. The same goes for the three functions below.
void CloudPeer::addClass(const std::string& projectId, const Json::Value& cls)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->projects[projectId].classes.push_back(cls);
}

void CloudPeer::addCategory(const std::string& projectId, const std::string& name, const std::string& scope)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->projects[projectId].categories.emplace_back(name, scope);
}

void CloudPeer::addTag(const std::string& projectId, const std::string& name, const std::string& scope)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->projects[projectId].tags.emplace_back(name, scope);
}

void CloudPeer::addObject(const std::string& projectId, const Json::Value& object)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->projects[projectId].objects.push_back(object);
}

// Takes over the entries one by one, so after an error those before the bad one remain. Missing
// "users" or "projects" are fine, because a null value has nothing to loop over.
bool CloudPeer::load(const Json::Value& document, std::string& error)
{
    if (!document.isObject()) {
        error = "the content is not an object";
        return false;
    }
    for (const auto& user : document["users"]) {
        if (!user.isObject() || !user["username"].isString() || !user["password"].isString()) {
            error = "a user needs \"username\" and \"password\" texts";
            return false;
        }
        addUser(user);
    }
    for (const auto& entry : document["projects"]) {
        if (!entry.isObject() || !entry["ProjectUuid"].isString()) {
            error = "a project needs a \"ProjectUuid\" text";
            return false;
        }
        Json::Value record = entry;
        // These lists are kept apart from the record; left in, they would be sent along by the
        // "projects" call.
        for (const char* key : {"classes", "categories", "tags", "objects"})
            record.removeMember(key);
        const std::string id = entry["ProjectUuid"].asString();
        addProject(record);
        for (const auto& cls : entry["classes"])
            addClass(id, cls);
        for (const auto& category : entry["categories"])
            addCategory(id, category["Name"].asString(), category.get("Scope", "own").asString());
        for (const auto& tag : entry["tags"])
            addTag(id, tag["Name"].asString(), tag.get("Scope", "own").asString());
        for (const auto& object : entry["objects"])
            addObject(id, object);
    }
    return true;
}

// Replaces an earlier failure planned for the same call, including what was left of its count.
void CloudPeer::failCall(const std::string& call, int status, const std::string& body, int times)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->failures[call] = {status, body, times};
}

// Applies to each such call until clearControls(), while a planned failure runs out by itself.
void CloudPeer::delayCall(const std::string& call, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->delays[call] = delay;
}

void CloudPeer::clearControls()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->failures.clear();
    impl_->delays.clear();
}

// May be called again, as the destructor does: the port is noted only while the server exists, so
// the second call does not lose it. The front stops first because it is set up to talk to the
// server behind it.
void CloudPeer::stop()
{
    if (impl_->tls)
        impl_->tls->stop();
    if (impl_->server)
        impl_->stoppedPort = impl_->server->getPort();
    // The server goes with its listening socket: later connections are
    // refused at once (a stopped server that is kept may still hold it).
    impl_->server.reset();
}

std::vector<RecordedRequest> CloudPeer::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->recorded;
}

// Takes no lock here, because requests() does so and locking twice would hang. It then filters its
// own copy.
std::vector<RecordedRequest> CloudPeer::requests(const std::string& call) const
{
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.call == call)
            out.push_back(r);
    return out;
}

void CloudPeer::clearRequests()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->recorded.clear();
}

// Returns copies, uploaded content included, so the caller can look at them while the server goes
// on.
std::vector<Entity> CloudPeer::entities() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<Entity> out;
    for (const auto& id : impl_->entityOrder)
        out.push_back(impl_->entities.at(id));
    return out;
}

// Logins that succeeded and have not been logged out; sessions do not expire.
size_t CloudPeer::sessionCount() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->sessions.size();
}

// ---- CPE ----

namespace {

// Reads values one after another from a string. It keeps only a reference, so the string must
// outlive it.
class Bytes {
public:
    explicit Bytes(const std::string& data) : data_(data) {}
    template <class T>
    bool read(T& value)
    {
        // Takes a whole value or nothing: when too few bytes are left, the position stays where it
        // was.
        if (offset_ + sizeof(T) > data_.size())
            return false;
        // Copied bytewise because a value may start at any offset. The bytes are taken in the
        // machine's own order.
        std::memcpy(&value, data_.data() + offset_, sizeof(T));
        offset_ += sizeof(T);
        return true;
    }
    bool atEnd() const { return offset_ == data_.size(); }
    size_t left() const { return data_.size() - offset_; }

private:
    const std::string& data_;
    size_t offset_ = 0;
};

} // namespace

// Unpacks one zlib stream into a header and its points. On failure it returns false and sets
// error; out may then hold part of the header, so it counts only after true.
bool decodeCpe(const std::string& bytes, CpeData& out, std::string& error)
{
    out = CpeData{};
    std::string raw;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        error = "inflateInit";
        return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    char buffer[1 << 16];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        // avail_out is the room left over, so the difference is what this round produced.
        raw.append(buffer, sizeof buffer - z.avail_out);
        if (status == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    // Both conditions count: a stream that is cut short never reaches its end, and bytes behind
    // the end leave avail_in above 0.
    const bool ended = status == Z_STREAM_END && z.avail_in == 0;
    // Before the check, so the state of zlib is released on the error path too.
    inflateEnd(&z);
    if (!ended) {
        error = "not one whole zlib stream";
        return false;
    }
    Bytes in(raw);
    char magic[4];
    for (char& c : magic)
        if (!in.read(c)) {
            error = "short header";
            return false;
        }
    if (std::memcmp(magic, "CPE1", 4) != 0) {
        error = "no CPE1 magic";
        return false;
    }
    // The order of these reads is the order of the fields in the stream; the first one that fails
    // stops the chain.
    if (!in.read(out.flags) || !in.read(out.origin[0]) || !in.read(out.origin[1]) || !in.read(out.origin[2]) ||
        !in.read(out.step) || !in.read(out.declaredCount)) {
        error = "short header";
        return false;
    }
    const bool color = out.flags & 1, rgb24 = out.flags & 2, reflections = out.flags & 4, normals = out.flags & 8;
    // The position takes 12 bytes, and the flags add to it. Flags 5 (color and reflections) give
    // 12 + 2 + 2 = 16 bytes, flags 15 give 12 + 3 + 2 + 6 = 23. The 24-bit flag counts only
    // together with color.
    const size_t pointBytes = 12 + (color ? (rgb24 ? 3 : 2) : 0) + (reflections ? 2 : 0) + (normals ? 6 : 0);
    // With 16 bytes a point, 40 bytes leave a rest of 8 and are refused. No bytes at all are valid
    // and give no points.
    if (in.left() % pointBytes != 0) {
        error = "the points do not fill the stream";
        return false;
    }
    const uint64_t count = in.left() / pointBytes;
    // A declared count of 0 counts as not stated and is accepted with any number of points.
    if (out.declaredCount != 0 && out.declaredCount != count) {
        error = "the declared count is not the count of points";
        return false;
    }
    // Sized by the bytes that are there and not by the declared count, so a wrong header cannot
    // ask for memory.
    out.points.resize(count);
    for (auto& p : out.points) {
        // The results of these reads are not checked, because the size check above has shown that
        // whole points remain.
        in.read(p.qx);
        in.read(p.qy);
        in.read(p.qz);
        // Coordinates are stored as multiples of the step from the origin: with origin 10, step
        // 0.001 and qx 1500, x is 11.5.
        p.x = out.origin[0] + p.qx * out.step;
        p.y = out.origin[1] + p.qy * out.step;
        p.z = out.origin[2] + p.qz * out.step;
        if (color && rgb24) {
            in.read(p.r);
            in.read(p.g);
            in.read(p.b);
        } else if (color) {
            in.read(p.rgb16);
            // Five bits of red, six of green and five of blue, shifted up to eight. The low bits
            // stay 0, so 0xF800 becomes red 248 and not 255.
            p.r = static_cast<uint8_t>(((p.rgb16 >> 11) & 31) << 3);
            p.g = static_cast<uint8_t>(((p.rgb16 >> 5) & 63) << 2);
            p.b = static_cast<uint8_t>((p.rgb16 & 31) << 3);
        }
        if (reflections)
            in.read(p.reflection);
        if (normals) {
            in.read(p.nx);
            in.read(p.ny);
            in.read(p.nz);
        }
    }
    return true;
}

} // namespace cloudpeer
