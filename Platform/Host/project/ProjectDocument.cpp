/*
 * Turns a project's JSON entry file into an object tree in memory and back, carrying along members
 * it does not know, so that a file with newer additions keeps them through a read and a save.
 * Reading checks the text against size and nesting limits first, then takes the header, the scan
 * list, the tree and the revisions in that order, because the tree's scan nodes draw their data
 * from the scan list. Unknown members are held in side maps keyed by node uuid and merged back
 * when the JSON is built. A malformed value ends the read with a ReadError and no document.
 * Writing applies the reader's own limits before it replaces the file.
 */
#include "Host/project/ProjectDocument.h"
#include "Host/model/TransformObjects.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "Host/base/AtomicFile.h"
#include "Host/base/JsonFile.h"
#include "Host/model/Mesh.h"
#include "Host/model/TargetObjects.h"

namespace fs = std::filesystem;

namespace Yx {

// Includes the dot, because it is appended straight to the project name.
const std::string ProjectDocument::ENTRY_FILE_EXTENSION = ".rvproj";

namespace {

// These strings are the on-disk member names. Changing a required one makes existing files
// unreadable; changing an optional one makes its old value pass as an unknown member.
const char* const K_FORMAT_VERSION = "FormatVersion";
const char* const K_UUID = "Uuid";
const char* const K_NAME = "Name";
const char* const K_DESCRIPTION = "Description";
const char* const K_POSITION = "Position";
const char* const K_OBJECTS = "Objects";
const char* const K_SCANS = "Scans";
const char* const K_REVISIONS = "Revisions";
const char* const K_TYPE = "Type";
const char* const K_ATTRIBUTES = "Attributes";
const char* const K_CHILDREN = "Children";
const char* const K_POINT_FILE = "PointFile";
const char* const K_TRANSFORMATION = "Transformation";
const char* const K_GRID_WIDTH = "GridWidth";
const char* const K_GRID_HEIGHT = "GridHeight";
const char* const K_POINT_COUNT = "PointCount";
const char* const K_HAS_COLOR = "HasColor";
const char* const K_SCAN_RESOLUTION = "ScanResolution";
const char* const K_IMAGE_FILE = "ImageFile";
// Used in two places: in a scan's entry of the scan list and in the attributes of a mesh node.
const char* const K_SOURCE_HASH = "SourceHash";
const char* const K_MESH_FILE = "MeshFile";
const char* const K_TARGET_KIND = "TargetKind";
const char* const K_TARGET_PARAMETERS = "Parameters";
const char* const K_VERTEX_COUNT = "VertexCount";
const char* const K_TRIANGLE_COUNT = "TriangleCount";
const char* const K_NUMBER = "Number";
const char* const K_MESSAGE = "Message";
const char* const K_AUTHOR = "Author";
const char* const K_TIME = "Time";

// Entry files from this size on hand their parse's memory back afterwards.
constexpr size_t RELEASE_AFTER_BYTES = 1u * 1024u * 1024u;

// Thrown inside the parser; turned into a ReadError naming the file.
struct Malformed {};

// Returns a reference into `object`, so the result must not outlive it. The object test comes
// first because isMember may only be asked of an object or null.
const Json::Value& need(const Json::Value& object, const char* key)
{
    if (!object.isObject() || !object.isMember(key))
        throw Malformed{};
    return object[key];
}

std::string needString(const Json::Value& object, const char* key)
{
    const Json::Value& v = need(object, key);
    if (!v.isString())
        throw Malformed{};
    return v.asString();
}

// A missing key gives an empty string, but a key of another type is malformed. `object` must
// already be known to be a JSON object; callers see to that by a check of their own or by an
// earlier need call on it.
std::string optString(const Json::Value& object, const char* key)
{
    if (!object.isMember(key))
        return {};
    const Json::Value& v = object[key];
    if (!v.isString())
        throw Malformed{};
    return v.asString();
}

// An empty string is accepted and leaves the id nil, which is how toJson writes a project without
// a uuid. Scan entries and tree nodes need a real id and test for nil themselves.
Uuid needUuid(const Json::Value& object, const char* key)
{
    Uuid id;
    const std::string text = needString(object, key);
    if (!text.empty() && !id.fromStr(text))
        throw Malformed{};
    return id;
}

// A missing key counts as 0. Whole numbers written as reals pass, so 12.0 gives 12, while 12.5 and
// -1 are malformed. A value beyond the signed 64-bit range makes asInt64 throw a Json exception,
// which parseText also turns into a ReadError.
uint64_t optUnsigned(const Json::Value& object, const char* key)
{
    if (!object.isMember(key))
        return 0;
    const Json::Value& v = object[key];
    if (!v.isIntegral() || v.asInt64() < 0)
        throw Malformed{};
    return v.asUInt64();
}

// A relative path that stays inside the project directory.
fs::path needInnerPath(const Json::Value& object, const char* key)
{
    // Normalizing first exposes a path that climbs out: "Scans/../a.ply" becomes "a.ply" and
    // passes, "Scans/../../a.ply" becomes "../a.ply" and is refused.
    fs::path p = fs::path(needString(object, key)).lexically_normal();
    if (p.empty() || p.is_absolute() || *p.begin() == "..")
        throw Malformed{};
    return p;
}

// `object` without `known` keys. Only the other members are copied: a node's
// children are not, so that reading a tree stays linear in its size.
Json::Value without(const Json::Value& object, std::initializer_list<const char*> known)
{
    if (!object.isObject())
        return object;
    Json::Value rest(Json::objectValue);
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string key = it.name();
        // The pointers are compared as strings, since `key` is a std::string; a member is copied
        // only when no known name equals it.
        if (std::none_of(known.begin(), known.end(), [&key](const char* k) { return key == k; }))
            rest[key] = *it;
    }
    return rest;
}

// Parses "major.minor".
std::pair<int, int> parseVersion(const std::string& text)
{
    int major = 0, minor = 0;
    char dot = 0;
    std::istringstream in(text);
    // The eof test refuses trailing text: after "1.10" the stream is at its end and the result is
    // {1, 10}, but "1.10b" stops before the 'b' and is malformed. The parts are compared as
    // integers, so minor 10 is newer than minor 9.
    if (!(in >> major >> dot >> minor) || dot != '.' || major < 1 || minor < 0 || !in.eof())
        throw Malformed{};
    return {major, minor};
}

// UTC in ISO 8601 form with whole seconds. gmtime_r fills the local `tm` instead of a buffer
// shared between threads.
std::string nowUtc()
{
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// One entry of the scan list, parked by uuid until the tree node of the same uuid takes its values
// over.
struct ScanEntry {
    fs::path pointFile;
    Mat4 transformation;
    uint32_t width = 0, height = 0;
    uint64_t count = 0;
    bool color = false;
    int resolution = 0;
    std::string sourceHash;
};

} // namespace

// A new document starts with a scan manager below its root, so scans can be added at once. A
// document read from a file gets its root from the file instead, which need not contain a manager.
ProjectDocument::ProjectDocument(std::string projectName, Uuid projectUuid)
    : uuid(projectUuid), name(std::move(projectName)), root(new RootObject(L"Root"))
{
    root->addChild(RV_1_1::SmartPtr<Object>(new ScanManager(L"Scans")));
}

// Adds a manager to the root when the tree has none, so the result is never null but the call may
// change the tree.
RV_1_1::SmartPtr<ScanManager> ProjectDocument::scanManager()
{
    if (auto manager = root->getScanManager())
        return manager;
    RV_1_1::SmartPtr<ScanManager> manager(new ScanManager(L"Scans"));
    root->addChild(RV_1_1::SmartPtr<Object>(manager.get()));
    return manager;
}

// Only extends the history in memory; it reaches the disk with the next write.
void ProjectDocument::appendRevision(const std::string& message, const std::string& author)
{
    Revision r;
    // Numbering goes on from the last revision, which keeps the numbers strictly rising as
    // parseText demands on the next read.
    r.number = lastRevision() + 1;
    r.message = message;
    r.author = author;
    r.time = nowUtc();
    revisions.push_back(std::move(r));
}

// Relative to the project directory. Naming the file by uuid keeps scans of equal name apart and
// lets a scan be renamed without touching its file.
fs::path ProjectDocument::scanFileName(const Uuid& scan)
{
    return fs::path("Scans") / (scan.str() + ".ply");
}

// Both forms must pass, because the name with its seven extra characters is what becomes the entry
// file's name.
bool ProjectDocument::isValidProjectName(const std::string& projectName)
{
    return RV_1_1::FileSystemItem::isValidFileName(projectName)
           && RV_1_1::FileSystemItem::isValidFileName(projectName + ENTRY_FILE_EXTENSION);
}

// The extension is appended to the string, not set through replace_extension, which would cut a
// name at its last dot: "Site 1.2" has to give "Site 1.2.rvproj", not "Site 1.rvproj".
fs::path ProjectDocument::entryFileFor(const fs::path& dir, const std::string& projectName)
{
    return dir / fs::path(projectName + ENTRY_FILE_EXTENSION);
}

// The limits are shared by parseText and writeJson, so what one refuses the other does not
// produce. They are built once, on the first call, and the reference stays valid afterwards.
const JsonFileLimits& ProjectDocument::entryFileLimits()
{
    static const JsonFileLimits limits = [] {
        JsonFileLimits l;
        l.maxBytes = 64u * 1024u * 1024u;
        l.maxValues = 1000000;
        // A node at tree level d lies 2 d + 2 deep (its parent's "Children"
        // array in between); its attributes and kept keys need a few more.
        l.maxNesting = 2 * Object::MAX_TREE_DEPTH + 64;
        return l;
    }();
    return limits;
}

std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> ProjectDocument::read(const fs::path& entryFile)
{
    return parse(entryFile, true);
}

// Fills in the version, uuid, name, description, position and directory only. Scans, tree,
// revisions and unknown members are not taken from the file, so the result is for listing projects
// and not for saving them back.
std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> ProjectDocument::readHeader(const fs::path& entryFile)
{
    return parse(entryFile, false);
}

std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> ProjectDocument::parse(const fs::path& entryFile, bool withTree)
{
    std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> result;
    size_t bytes = 0;
    {
        // The text lives in this inner block so that it is destroyed before releaseFreeMemory
        // runs; at the outer level its memory would still be in use then.
        std::string text;
        if (!readTextFile(entryFile, entryFileLimits().maxBytes, text))
            return {std::make_unique<ReadError>(entryFile.string()), nullptr};
        bytes = text.size();
        result = parseText(entryFile, text, withTree);
    }
    // The parsed values are gone by now; without this their memory stays
    // with the process after a large file.
    if (withTree && bytes >= RELEASE_AFTER_BYTES)
        releaseFreeMemory();
    return result;
}

// Works through a half-built document that it owns until the end: each failure path drops it, so a
// caller sees either a complete document or an error.
std::pair<ErrorPtr, std::unique_ptr<ProjectDocument>> ProjectDocument::parseText(const fs::path& entryFile,
                                                                               const std::string& text,
                                                                               bool withTree)
{
    auto failed = [&]() {
        return std::make_pair(ErrorPtr(std::make_unique<ReadError>(entryFile.string())),
                              std::unique_ptr<ProjectDocument>());
    };
    // The text is checked against the limits before anything is parsed. A
    // search needs the header only: it parses just the header's members.
    const JsonTextCheck check = checkJsonText(text, entryFileLimits(), !withTree);
    // An entry file must hold an object at its root; a well-formed array or plain value is refused
    // here.
    if (!check.wellFormed || !check.objectRoot)
        return failed();
    Json::Value json(Json::objectValue);
    if (withTree) {
        if (!parseJsonText(text, json, true) || !json.isObject())
            return failed();
    } else {
        std::set<std::string_view> names;
        for (const JsonTextMember& member : check.members) {
            // This looks at the names of all top-level members, not just the header's, so a
            // repeated "Objects" also fails a header read.
            if (!names.insert(member.name).second)
                return failed(); // a key twice
            // Only these five members are parsed, each from its own slice of the text; the others
            // stay out of `json`, and that is why the header read stops before the tree.
            for (const char* key : {K_FORMAT_VERSION, K_UUID, K_NAME, K_DESCRIPTION, K_POSITION})
                if (member.name == key && !parseJsonText(member.value, json[key], true))
                    return failed();
        }
    }

    std::unique_ptr<ProjectDocument> doc(new ProjectDocument());
    try {
        std::tie(doc->major_, doc->minor_) = parseVersion(needString(json, K_FORMAT_VERSION));
        // Only a higher major number is refused. A higher minor one is read, and toJson writes it
        // back unchanged.
        if (doc->major_ > FORMAT_MAJOR)
            return failed(); // a newer, incompatible layout
        doc->directory = entryFile.parent_path();
        doc->uuid = needUuid(json, K_UUID);
        doc->name = needString(json, K_NAME);
        doc->description = optString(json, K_DESCRIPTION);
        if (json.isMember(K_POSITION)) {
            const Json::Value& pos = json[K_POSITION];
            // A position is either absent or empty, or has two or three coordinates; a single
            // number is malformed.
            if (!pos.isArray() || (pos.size() != 0 && pos.size() != 2 && pos.size() != 3))
                throw Malformed{};
            for (const auto& v : pos) {
                if (!v.isNumeric())
                    throw Malformed{};
                doc->position.push_back(v.asDouble());
            }
        }
        // The known keys are left out since toJson writes them itself. In a header read `json`
        // holds nothing but header members, so this is empty.
        doc->extra_ = without(json, {K_FORMAT_VERSION, K_UUID, K_NAME, K_DESCRIPTION, K_POSITION, K_OBJECTS,
                                     K_SCANS, K_REVISIONS});
        if (!withTree)
            return {nullptr, std::move(doc)};

        // Scans first, so that the tree's scan nodes find their entries.
        std::map<Uuid, ScanEntry> scans;
        // The conditional yields a temporary, and binding it to the reference keeps it alive to
        // the end of the try block. It is needed again after the tree is built, to collect the
        // unclaimed entries. A missing key counts as an empty list.
        const Json::Value& scanList = json.isMember(K_SCANS) ? json[K_SCANS] : Json::Value(Json::arrayValue);
        if (!scanList.isArray())
            throw Malformed{};
        for (const auto& s : scanList) {
            const Uuid id = needUuid(s, K_UUID);
            // The uuid is the only link between an entry and its tree node, so a nil or repeated
            // one would make that link ambiguous.
            if (id.isNil() || scans.count(id))
                throw Malformed{};
            ScanEntry e;
            e.pointFile = needInnerPath(s, K_POINT_FILE);
            const Json::Value& m = need(s, K_TRANSFORMATION);
            if (!m.isArray() || m.size() != 16)
                throw Malformed{};
            for (Json::ArrayIndex i = 0; i < 16; ++i) {
                // The matrix must be sixteen finite numbers, taken in file order; toJson writes
                // them out in the same order.
                if (!m[i].isNumeric() || !std::isfinite(m[i].asDouble()))
                    throw Malformed{};
                e.transformation[i] = m[i].asDouble();
            }
            e.width = static_cast<uint32_t>(optUnsigned(s, K_GRID_WIDTH));
            e.height = static_cast<uint32_t>(optUnsigned(s, K_GRID_HEIGHT));
            e.count = optUnsigned(s, K_POINT_COUNT);
            if (s.isMember(K_HAS_COLOR)) {
                if (!s[K_HAS_COLOR].isBool())
                    throw Malformed{};
                e.color = s[K_HAS_COLOR].asBool();
            }
            // A resolution divisor is a small power of two; one past 2^16 is
            // no scanner's and counts as unknown.
            const uint64_t resolution = optUnsigned(s, K_SCAN_RESOLUTION);
            // A value such as 131072 becomes 0. Since toJson writes only resolutions above 0, the
            // key is then gone from the next save.
            e.resolution = resolution > 65536 ? 0 : static_cast<int>(resolution);
            e.sourceHash = optString(s, K_SOURCE_HASH);
            scans[id] = e;
            // Stored for every entry by uuid, so that toJson can start from these members and lay
            // the known ones over them.
            doc->scanExtra_[id] = without(s, {K_UUID, K_POINT_FILE, K_TRANSFORMATION, K_GRID_WIDTH, K_GRID_HEIGHT,
                                              K_POINT_COUNT, K_HAS_COLOR, K_SCAN_RESOLUTION, K_SOURCE_HASH});
        }

        std::set<Uuid> seen;
        // Builds one object with everything below it. It is a std::function because the lambda
        // calls itself for the children, and the depth test bounds that recursion.
        std::function<RV_1_1::SmartPtr<Object>(const Json::Value&, int)> node = [&](const Json::Value& n, int depth) {
            if (!n.isObject() || depth > static_cast<int>(Object::MAX_TREE_DEPTH))
                throw Malformed{};
            const std::string type = needString(n, K_TYPE);
            const Uuid id = needUuid(n, K_UUID);
            // `seen` spans the whole tree. Beyond keeping uuids unique, this ensures that a scan
            // entry is claimed at most once and that two nodes never share a slot in nodeExtra_.
            if (id.isNil() || !seen.insert(id).second)
                throw Malformed{};
            const RV_1_1::String objectName = RV_1_1::String::fromUTF8(optString(n, K_NAME));
            const Json::Value attributes = n.isMember(K_ATTRIBUTES) ? n[K_ATTRIBUTES] : Json::Value(Json::objectValue);
            if (!attributes.isObject())
                throw Malformed{};
            RV_1_1::SmartPtr<Object> object;
            // "Type" deliberately stays in `extra` for now. It is removed further down for kinds
            // that have a class here; for an unknown kind it is the only record of what the node
            // was.
            Json::Value extra = without(n, {K_UUID, K_NAME, K_ATTRIBUTES, K_CHILDREN});
            // Starts as all attributes, and each branch strikes out those its object holds itself.
            // What remains is kept as unknown.
            Json::Value extraAttributes = attributes;
            if (type == "RootObject") {
                object = new RootObject(objectName, id);
            } else if (type == "ScanManager") {
                object = new ScanManager(objectName, id);
            } else if (type == "PtSetFolder") {
                object = new PtSetFolder(objectName, id);
            } else if (type == "Folder") {
                object = new Folder(objectName, id);
            } else if (type == "PtSetObject") {
                auto* scan = new PtSetObject(objectName, id);
                object = scan;
                auto it = scans.find(id);
                // A scan node without an entry is accepted and keeps its default values.
                if (it != scans.end()) {
                    scan->setTransformation(it->second.transformation);
                    scan->setPointFile(doc->directory / it->second.pointFile);
                    scan->setPointInfo(it->second.width, it->second.height, it->second.count, it->second.color);
                    scan->setScanResolution(it->second.resolution);
                    scan->setSourceHash(it->second.sourceHash);
                    // Taking the entry out marks it as used; whatever is left in `scans` after the
                    // walk belongs to no node.
                    scans.erase(it);
                }
            } else if (type == "Picture") {
                auto* picture = new Picture(objectName, id);
                // The object goes to the smart pointer before the attributes are read, since
                // needInnerPath may throw and the raw pointer would then be lost.
                object = picture;
                if (attributes.isMember(K_IMAGE_FILE))
                    picture->setImageFile(doc->directory / needInnerPath(attributes, K_IMAGE_FILE));
                extraAttributes.removeMember(K_IMAGE_FILE);
            } else if (type == "MeshObject" || type == "Mesh") {
                auto* mesh = type == "Mesh" ? new Mesh(objectName, id) : new MeshObject(objectName, id);
                object = mesh;
                if (attributes.isMember(K_MESH_FILE))
                    mesh->setMeshFile(doc->directory / needInnerPath(attributes, K_MESH_FILE));
                // Missing counts read as 0.
                mesh->setMeshInfo(optUnsigned(attributes, K_VERTEX_COUNT), optUnsigned(attributes, K_TRIANGLE_COUNT));
                mesh->setSourceHash(optString(attributes, K_SOURCE_HASH));
                for (const char* key : {K_MESH_FILE, K_VERTEX_COUNT, K_TRIANGLE_COUNT, K_SOURCE_HASH})
                    extraAttributes.removeMember(key);
            } else if (type == "ScanTarget") {
                auto* target = new ScanTarget(objectName, id);
                object = target;
                std::vector<double> parameters;
                if (attributes.isMember(K_TARGET_PARAMETERS)) {
                    const Json::Value& list = attributes[K_TARGET_PARAMETERS];
                    if (!list.isArray())
                        throw Malformed{};
                    for (const auto& v : list) {
                        if (!v.isNumeric() || !std::isfinite(v.asDouble()))
                            throw Malformed{};
                        parameters.push_back(v.asDouble());
                    }
                }
                target->setTarget(optString(attributes, K_TARGET_KIND), std::move(parameters));
                for (const char* key : {K_TARGET_KIND, K_TARGET_PARAMETERS})
                    extraAttributes.removeMember(key);
            } else if (ObjectFactory::isCreatable(type) && type != "Object") {
                // Transforms, clipping boxes and the like keep their attributes themselves.
                object = ObjectFactory::create(type, objectName, id);
                auto* attributed = dynamic_cast<AttributedObject*>(object.get());
                // These classes interpret their own attributes, and one that rejects them makes
                // the whole file malformed.
                if (!attributed || !attributed->restoreAttributes(attributes))
                    throw Malformed{};
                // Nothing is left over here because the object received the full set and stores it
                // again through storeAttributes.
                extraAttributes = Json::Value(Json::objectValue);
                extra.removeMember(K_TYPE);
            } else {
                object = new Object(objectName, id); // a newer kind: kept with its type
            }
            if (type == "RootObject" || type == "ScanManager" || type == "PtSetFolder" || type == "PtSetObject"
                || type == "Picture" || type == "Folder" || type == "MeshObject" || type == "ScanTarget"
                || type == "Mesh")
                extra.removeMember(K_TYPE);
            // Only the leftovers go back in; the full attributes were excluded from `extra` above,
            // and toJson uses this as the base to which it adds the object's own.
            if (!extraAttributes.empty())
                extra[K_ATTRIBUTES] = extraAttributes;
            if (!extra.empty())
                doc->nodeExtra_[id] = extra;
            if (n.isMember(K_CHILDREN)) {
                const Json::Value& children = n[K_CHILDREN];
                if (!children.isArray())
                    throw Malformed{};
                for (const auto& c : children)
                    object->addChild(node(c, depth + 1));
            }
            return object;
        };
        RV_1_1::SmartPtr<Object> top = node(need(json, K_OBJECTS), 0);
        // The cast gives null for another kind of object, so a tree whose top node is, say, a
        // Folder is refused.
        doc->root = RV_1_1::dynamicCast<RootObject>(top);
        if (!doc->root)
            throw Malformed{};
        // Must follow the walk, which removes the claimed entries. The unclaimed ones are kept as
        // raw JSON, so toJson can write them back untouched.
        for (const auto& s : scanList)
            if (Uuid id = needUuid(s, K_UUID); scans.count(id))
                doc->orphanScans_.push_back(s);

        const Json::Value& revs = json.isMember(K_REVISIONS) ? json[K_REVISIONS] : Json::Value(Json::arrayValue);
        if (!revs.isArray())
            throw Malformed{};
        for (const auto& r : revs) {
            Revision rev;
            const Json::Value& number = need(r, K_NUMBER);
            // The range is tested before asInt, which throws on a number that does not fit.
            // Numbers must rise but may skip: 1, 2, 5 is accepted, while 1, 3, 3 fails at the
            // second 3.
            if (!number.isIntegral() || number.asInt64() < 1 || number.asInt64() > INT32_MAX
                || number.asInt() <= doc->lastRevision())
                throw Malformed{};
            rev.number = number.asInt();
            rev.message = optString(r, K_MESSAGE);
            rev.author = optString(r, K_AUTHOR);
            rev.time = optString(r, K_TIME);
            rev.extra = without(r, {K_NUMBER, K_MESSAGE, K_AUTHOR, K_TIME});
            doc->revisions.push_back(std::move(rev));
        }
    } catch (const Malformed&) {
        return failed();
    } catch (const Json::Exception&) {
        // JsonCpp throws its own exceptions for failed conversions; a caller gets the same
        // ReadError for both kinds.
        return failed();
    }
    return {nullptr, std::move(doc)};
}

Json::Value ProjectDocument::toJson() const
{
    // Starting from the unknown members and then assigning the known ones means a known key always
    // gets its current value.
    Json::Value json = extra_;
    // The higher minor number wins: a file read with minor 7 where FORMAT_MINOR is 3 is written
    // with 7, as its newer members are still in it.
    json[K_FORMAT_VERSION] =
        std::to_string(FORMAT_MAJOR) + "." + std::to_string(std::max(minor_, FORMAT_MINOR));
    json[K_UUID] = uuid.isNil() ? std::string() : uuid.str();
    json[K_NAME] = name;
    json[K_DESCRIPTION] = description;
    Json::Value pos(Json::arrayValue);
    for (double v : position)
        pos.append(v);
    json[K_POSITION] = pos;

    // Turns a path below the project directory into the form the file uses: with the directory /p,
    // the file /p/Scans/a.ply is written as "Scans/a.ply". The generic form has forward slashes on
    // every platform.
    auto relative = [&](const fs::path& file) {
        fs::path rel = file.lexically_relative(directory);
        return (rel.empty() || *rel.begin() == "..") ? file.generic_string() : rel.generic_string();
    };
    auto extraOf = [](const std::map<Uuid, Json::Value>& map, const Uuid& id) {
        auto it = map.find(id);
        return it == map.end() ? Json::Value(Json::objectValue) : it->second;
    };

    Json::Value scans(Json::arrayValue);
    // Besides returning the node's JSON, this appends an entry to `scans` for each scan it meets,
    // a parent before its children.
    std::function<Json::Value(const Object&)> node = [&](const Object& o) {
        Json::Value n = extraOf(nodeExtra_, o.getUuid());
        Json::Value attributes = n.isMember(K_ATTRIBUTES) ? n[K_ATTRIBUTES] : Json::Value(Json::objectValue);
        const RV_1_1::YxClass& cls = o.getClass();
        // A plain Object may stand for a kind unknown at reading, so its kept "Type" is left
        // alone, and "Object" is written only when there is none.
        if (&cls != &Object::Class()) {
            std::string type = cls.getName();
            // Strips the namespace: in "Yx::Folder" the last colon is at index 3, so the name
            // starts at 4. Without a colon rfind gives npos, npos + 1 wraps to 0 and the whole
            // name is used.
            n[K_TYPE] = type.substr(type.rfind(':') + 1);
        } else if (!n.isMember(K_TYPE)) {
            n[K_TYPE] = "Object";
        }
        n[K_UUID] = o.getUuid().str();
        n[K_NAME] = o.getName().stringUTF8();
        if (const auto* picture = dynamic_cast<const Picture*>(&o); picture && !picture->getImageFile().empty())
            attributes[K_IMAGE_FILE] = relative(picture->getImageFile());
        // Adds to the attributes left over from reading, so it must run after they are fetched and
        // before they are moved into the node.
        if (const auto* attributed = dynamic_cast<const AttributedObject*>(&o))
            attributed->storeAttributes(attributes);
        if (const auto* mesh = dynamic_cast<const MeshObject*>(&o)) {
            if (!mesh->getMeshFile().empty())
                attributes[K_MESH_FILE] = relative(mesh->getMeshFile());
            attributes[K_VERTEX_COUNT] = Json::UInt64(mesh->getVertexCount());
            attributes[K_TRIANGLE_COUNT] = Json::UInt64(mesh->getTriangleCount());
            if (!mesh->getSourceHash().empty())
                attributes[K_SOURCE_HASH] = mesh->getSourceHash();
        }
        if (const auto* target = dynamic_cast<const ScanTarget*>(&o)) {
            attributes[K_TARGET_KIND] = target->getKind();
            Json::Value list(Json::arrayValue);
            for (double v : target->getParameters())
                list.append(v);
            attributes[K_TARGET_PARAMETERS] = std::move(list);
        }
        if (const auto* scan = dynamic_cast<const PtSetObject*>(&o)) {
            Json::Value s = extraOf(scanExtra_, o.getUuid());
            s[K_UUID] = o.getUuid().str();
            s[K_POINT_FILE] = relative(scan->getPointFile());
            Json::Value m(Json::arrayValue);
            for (double v : scan->getTransformation())
                m.append(v);
            s[K_TRANSFORMATION] = m;
            s[K_GRID_WIDTH] = scan->getGridWidth();
            s[K_GRID_HEIGHT] = scan->getGridHeight();
            s[K_POINT_COUNT] = Json::UInt64(scan->getPointCount());
            s[K_HAS_COLOR] = scan->hasColor();
            // 0 means unknown and is expressed by leaving the key out.
            if (const int resolution = scan->getScanResolution(); resolution > 0)
                s[K_SCAN_RESOLUTION] = resolution;
            if (const std::string hash = scan->getSourceHash(); !hash.empty())
                s[K_SOURCE_HASH] = hash;
            scans.append(std::move(s));
        }
        n[K_ATTRIBUTES] = std::move(attributes);
        // Moved, not copied: a copy per level would make a deep tree's save quadratic.
        Json::Value children(Json::arrayValue);
        for (const auto& c : o.getChildren())
            children.append(node(*c));
        n[K_CHILDREN] = std::move(children);
        return n;
    };
    // Has to run before `scans` is moved into the result, because the walk is what fills it.
    json[K_OBJECTS] = node(*root);
    for (const auto& orphan : orphanScans_)
        scans.append(orphan);
    json[K_SCANS] = std::move(scans);

    Json::Value revs(Json::arrayValue);
    for (const auto& r : revisions) {
        // A revision added by appendRevision has a null `extra`, while one read from a file has an
        // object, possibly empty.
        Json::Value j = r.extra.isObject() ? r.extra : Json::Value(Json::objectValue);
        j[K_NUMBER] = r.number;
        j[K_MESSAGE] = r.message;
        j[K_AUTHOR] = r.author;
        j[K_TIME] = r.time;
        revs.append(std::move(j));
    }
    json[K_REVISIONS] = std::move(revs);
    return json;
}

// Collects the point, image and mesh files the given JSON refers to, as normalized paths relative
// to the project directory. It works on raw JSON without building objects, and a file named twice
// appears once.
std::set<fs::path> ProjectDocument::filesNamedBy(const Json::Value& json)
{
    std::set<fs::path> files;
    auto add = [&files](const Json::Value& name) {
        if (!name.isString())
            return;
        const fs::path p = fs::path(name.asString()).lexically_normal();
        // The same rule as needInnerPath, but a name that breaks it is skipped instead of failing
        // the call.
        if (!p.empty() && !p.is_absolute() && *p.begin() != "..")
            files.insert(p);
    };
    if (!json.isObject())
        return files;
    // Reading a missing key of a const value gives a null value and inserts nothing, so absent
    // members fall through these type tests.
    if (const Json::Value& scans = json[K_SCANS]; scans.isArray())
        for (const auto& s : scans)
            if (s.isObject())
                add(s[K_POINT_FILE]);
    // The tree is walked without recursion: a tree in memory may be deeper
    // than the stack would like.
    std::vector<const Json::Value*> pending{&json[K_OBJECTS]};
    // The stack holds pointers into `json`, which is not changed here, so they stay valid. The
    // order of the visit does not matter, as the result is a set.
    while (!pending.empty()) {
        const Json::Value& n = *pending.back();
        pending.pop_back();
        if (!n.isObject())
            continue;
        if (const Json::Value& attributes = n[K_ATTRIBUTES]; attributes.isObject()) {
            // Both keys are looked up in every node whatever its type, so files named by nodes of
            // unknown kinds are found as well.
            add(attributes[K_IMAGE_FILE]);
            add(attributes[K_MESH_FILE]);
        }
        if (const Json::Value& children = n[K_CHILDREN]; children.isArray())
            for (const auto& c : children)
                pending.push_back(&c);
    }
    return files;
}

// Builds a copy of `object` and everything below it for this document and returns it without
// attaching it to the tree. Only paths are set; no file on disk is copied. The side maps of this
// document receive the unknown members under the new uuids.
RV_1_1::SmartPtr<Object> ProjectDocument::copyOf(const ProjectDocument& source, const Object& object,
                                                 const std::map<Uuid, CopiedObject>& copies)
{
    std::function<RV_1_1::SmartPtr<Object>(const Object&)> copy = [&](const Object& o) {
        const auto planned = copies.find(o.getUuid());
        // A planned object gets the uuid and file chosen by the caller, with the file taken
        // relative to this document's directory. The others get a fresh uuid, which avoids a clash
        // with nodes already here.
        const Uuid id = planned != copies.end() ? planned->second.uuid : Uuid::generate();
        const fs::path file =
            planned != copies.end() && !planned->second.file.empty() ? directory / planned->second.file : fs::path();
        const RV_1_1::String& objectName = o.getName();
        RV_1_1::SmartPtr<Object> made;
        // A dynamic_cast also matches derived classes and the first match decides, so a branch for
        // a new kind belongs before that of a class it derives from.
        if (const auto* scan = dynamic_cast<const PtSetObject*>(&o)) {
            auto* c = new PtSetObject(objectName, id);
            made = c;
            c->setTransformation(scan->getTransformation());
            c->setPointFile(file);
            c->setPointInfo(scan->getGridWidth(), scan->getGridHeight(), scan->getPointCount(), scan->hasColor());
            c->setSourceHash(scan->getSourceHash());
            // Inserting into a std::map leaves its iterators valid, so `extra` still holds if
            // `source` is this same document.
            if (auto extra = source.scanExtra_.find(o.getUuid()); extra != source.scanExtra_.end())
                scanExtra_[id] = extra->second;
        } else if (dynamic_cast<const Picture*>(&o)) {
            auto* c = new Picture(objectName, id);
            made = c;
            if (!file.empty())
                c->setImageFile(file);
        } else if (const auto* mesh = dynamic_cast<const MeshObject*>(&o)) {
            auto* c = new MeshObject(objectName, id);
            made = c;
            if (!file.empty())
                c->setMeshFile(file);
            c->setMeshInfo(mesh->getVertexCount(), mesh->getTriangleCount());
            c->setSourceHash(mesh->getSourceHash());
        } else if (const auto* target = dynamic_cast<const ScanTarget*>(&o)) {
            auto* c = new ScanTarget(objectName, id);
            made = c;
            c->setTarget(target->getKind(), target->getParameters());
        } else if (dynamic_cast<const PtSetFolder*>(&o)) {
            made = new PtSetFolder(objectName, id);
        } else if (dynamic_cast<const Folder*>(&o)) {
            made = new Folder(objectName, id);
        } else if (dynamic_cast<const ScanManager*>(&o)) {
            made = new ScanManager(objectName, id);
        } else if (const auto* attributed = dynamic_cast<const AttributedObject*>(&o)) {
            // Transforms, clipping boxes and the like: the same class with the same attributes.
            made = ObjectFactory::create(o.getClassNameUtf8(), objectName, id);
            // The attributes travel through JSON, the same way as in a save and a read, so this
            // code need not know the concrete class.
            Json::Value attributes(Json::objectValue);
            attributed->storeAttributes(attributes);
            if (auto* copied = dynamic_cast<AttributedObject*>(made.get()))
                copied->restoreAttributes(attributes);
            else
                made = new Object(objectName, id);
        } else {
            made = new Object(objectName, id); // a kind this version keeps as it is
        }
        // For a node of unknown kind this also carries over its "Type", without which toJson would
        // write the copy as a plain "Object".
        if (auto extra = source.nodeExtra_.find(o.getUuid()); extra != source.nodeExtra_.end())
            nodeExtra_[id] = extra->second;
        for (const auto& child : o.getChildren())
            made->addChild(copy(*child));
        return made;
    };
    return copy(object);
}

ErrorPtr ProjectDocument::write(const fs::path& entryFile) const
{
    return writeJson(entryFile, toJson());
}

// Takes finished JSON, so a caller can build or inspect it first; write passes toJson's result.
// Nothing touches the disk until the text has passed the limits.
ErrorPtr ProjectDocument::writeJson(const fs::path& entryFile, const Json::Value& json)
{
    // Without indentation: indenting each level makes the file of a deep tree
    // grow with the square of its depth.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, json);
    // A file the reader would refuse is not written: the project could never
    // be opened again.
    if (text.size() > entryFileLimits().maxBytes || !checkJsonText(text, entryFileLimits(), false).wellFormed)
        return std::make_unique<WriteError>(entryFile.string());
    // The existing entry file is replaced as a whole, so a failed save does not leave a
    // half-written project behind.
    if (!writeFileAtomically(entryFile, text))
        return std::make_unique<WriteError>(entryFile.string());
    return nullptr;
}

} // namespace Yx
