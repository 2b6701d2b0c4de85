#pragma once

// A stand-in of the Tessel cloud service on the project's own HTTP server
// (reqhub), for tests and for trying the program by hand (see the README,
// "Cloud service"). It holds users, projects with their classes, categories,
// tags and objects, and the entities uploaded to them, all in memory;
// answers the wire protocol of the host's cloud client; records every
// request; and can be told to fail a call, to answer slowly, or to stop.
// With `tls` it serves https with a certificate of its own CA (caFile()).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

namespace cloudpeer {

// One request as the peer received it.
struct RecordedRequest {
    std::string call;          // the call's name (see CloudPeer::CALLS), "" for an unknown path
    std::string method;
    std::string path;          // as sent, below the server's root
    std::string query;
    std::string contentType;
    std::string accept;
    std::string authorization;
    std::string subdomain;     // X-Tessel-Subdomain
    std::string body;          // JSON bodies; point data is kept with its entity, not here
    size_t bodyBytes = 0;
    int status = 0;            // the status answered
};

// The points of a CPE stream, decoded.
struct CpePoint {
    double x = 0, y = 0, z = 0;       // origin + value * step
    int32_t qx = 0, qy = 0, qz = 0;   // the stored integers
    uint8_t r = 0, g = 0, b = 0;      // RGB24, or RGB16 expanded to 8 bits
    uint16_t rgb16 = 0;               // the packed value of RGB16
    uint16_t reflection = 0;
    int16_t nx = 0, ny = 0, nz = 0;
};

struct CpeData {
    uint32_t flags = 0;
    double origin[3] = {0, 0, 0};
    double step = 0;
    uint64_t declaredCount = 0;
    std::vector<CpePoint> points;
};

// Decodes a zlib stream of CPE; false (with `error`) for anything that is
// not a whole, well-formed stream.
bool decodeCpe(const std::string& bytes, CpeData& out, std::string& error);

struct Entity {
    std::string entityId;
    std::string dataId;
    std::string projectId;
    Json::Value request;   // the creation body
    bool hasData = false;
    std::string data;      // the bytes PUT
};

class CloudPeer {
public:
    // The names calls are known by (failCall, delayCall, requests).
    static const std::vector<std::string> CALLS; // login logout projects classes categories tags objects
                                                 // createEntity putData deleteData deleteEntity

    struct Options {
        uint16_t port = 0;   // 0: a free port
        bool tls = false;
        bool verbose = false;
    };

    explicit CloudPeer(Options options);
    CloudPeer() : CloudPeer(Options{}) {}
    ~CloudPeer();
    CloudPeer(const CloudPeer&) = delete;
    CloudPeer& operator=(const CloudPeer&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:PORT/" (https with tls): what KAVEN_CLOUD_ROOT is set to.
    std::string root() const;
    // The PEM file of the CA that signed the https certificate ("" without tls).
    std::string caFile() const;

    // Content. A user: {"username", "password", "roleIds": [..], "isProjectManager": bool,
    // "termsAccepted": bool (default true; false answers 400 "TermsOfService"),
    // "forbidden": bool (403 at login)}.
    void addUser(const Json::Value& user);
    // A project {"ProjectUuid", "DisplayName", "ExportUuid", "UploadState", "State", ...}.
    void addProject(const Json::Value& project);
    // Classes {"ClassName", "Route", "Scope": "own" | "shared" | "other", ...},
    // categories and tags {"Name", "Scope"}: own ones answer shared=0&all=0,
    // shared ones shared=1&all=0, all of them all=1.
    void addClass(const std::string& projectId, const Json::Value& cls);
    void addCategory(const std::string& projectId, const std::string& name, const std::string& scope);
    void addTag(const std::string& projectId, const std::string& name, const std::string& scope);
    // A cloud object {"Class", "Uuid", "Name", "ParentUuid", "DisplayName", ...}; the
    // query filters on "Shared" (bool), "Categories" and "Tags" (texts) when present.
    void addObject(const std::string& projectId, const Json::Value& object);
    // Loads a whole content document: {"users": [...], "projects": [{..., "classes": [...],
    // "categories": [...], "tags": [...], "objects": [...]}]}. False when it is not one.
    bool load(const Json::Value& document, std::string& error);

    // Controls. The next `times` calls of that name are answered with the
    // status and body instead (the body is sent as JSON).
    void failCall(const std::string& call, int status, const std::string& body = "", int times = 1);
    // Every call of that name waits this long before it answers.
    void delayCall(const std::string& call, std::chrono::milliseconds delay);
    void clearControls();
    // Stops serving: later connections are refused.
    void stop();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& call) const;
    void clearRequests();
    std::vector<Entity> entities() const;
    // Sessions (tokens) currently valid.
    size_t sessionCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace cloudpeer
