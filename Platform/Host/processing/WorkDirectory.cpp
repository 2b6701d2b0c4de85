/*
 * Stores and loads the JSON files of a work directory: the work description, a scan with its
 * object tree, the result project and an error. The write and read functions form pairs that share
 * their keys, so a change to one side needs the same change on the other. Functions that return
 * ErrorPtr give null on success. Reading checks the type of the required fields before using them,
 * and one bad node rejects the whole tree.
 */
#include "Host/processing/WorkDirectory.h"

#include <fstream>

#include "Host/base/Json.h"
#include "Host/base/JsonFile.h"
#include "Host/model/TargetObjects.h"
#include "Host/project/ProjectDocument.h"

namespace fs = std::filesystem;

namespace Yx::WorkDirectory {

namespace {

const char* const K_FORMAT = "Format";
const char* const K_VERSION = "Version";
const char* const K_OBJECT = "Object";
const char* const OBJECT_FORMAT = "KavenObject";
constexpr int OBJECT_VERSION = 1;
const JsonFileLimits WORK_LIMITS{16u * 1024u * 1024u, 1000000, 64};

ErrorPtr writeText(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check because buffered text may reach the disk only now, and a full disk
    // would show up here. A failed open also leaves the stream in a failed state, so one test
    // covers opening, writing and closing.
    out.close();
    if (!out)
        return std::make_unique<WriteError>(file.string(), "The file cannot be written.", nullptr);
    return nullptr;
}

ErrorPtr readFailed(const fs::path& file, const std::string& why)
{
    return std::make_unique<ReadError>(file.string(), why, nullptr);
}

Json::Value nodeOf(const Object& o)
{
    Json::Value n(Json::objectValue);
    // objectOf picks the type to build from this text.
    n["Class"] = o.getClassNameUtf8();
    n["Uuid"] = o.getUuid().str();
    n["Name"] = o.getName().stringUTF8();
    if (const auto* scan = dynamic_cast<const PtSetObject*>(&o)) {
        Json::Value m(Json::arrayValue);
        for (double v : scan->getTransformation())
            m.append(v);
        n["Transformation"] = m;
        n["GridWidth"] = scan->getGridWidth();
        n["GridHeight"] = scan->getGridHeight();
        n["PointCount"] = Json::UInt64(scan->getPointCount());
        n["HasColor"] = scan->hasColor();
        n["ScanResolution"] = scan->getScanResolution();
    }
    if (const auto* target = dynamic_cast<const ScanTarget*>(&o)) {
        n["TargetKind"] = target->getKind();
        Json::Value p(Json::arrayValue);
        for (double v : target->getParameters())
            p.append(v);
        n["Parameters"] = p;
    }
    Json::Value children(Json::arrayValue);
    // The children are written by recursion, so the whole tree below the object ends up nested in
    // one value.
    for (const auto& c : o.getChildren())
        children.append(nodeOf(*c));
    n["Children"] = children;
    return n;
}

bool uuidOf(const Json::Value& n, Uuid& id)
{
    // A nil uuid is refused like a malformed one, since it would identify nothing.
    return n.isMember("Uuid") && n["Uuid"].isString() && id.fromStr(n["Uuid"].asString()) && !id.isNil();
}

RV_1_1::SmartPtr<Object> objectOf(const Json::Value& n, int depth)
{
    // The depth bound limits the recursion: the top node has depth 0, and a node at depth 65 is
    // refused. A missing member reads as null and so fails the type test.
    if (!n.isObject() || depth > 64 || !n["Class"].isString() || !n["Name"].isString())
        return {};
    Uuid id;
    if (!uuidOf(n, id))
        return {};
    const std::string cls = n["Class"].asString();
    const RV_1_1::String name = RV_1_1::String::fromUTF8(n["Name"].asString());
    RV_1_1::SmartPtr<Object> object;
    if (cls == "PtSetObject") {
        auto* scan = new PtSetObject(name, id);
        // Ownership passes to the smart pointer at once, so that the early returns below release
        // the scan. The raw pointer serves just for the setters of the derived class.
        object = scan;
        const Json::Value& m = n["Transformation"];
        if (!m.isArray() || m.size() != 16)
            return {};
        Mat4 t{};
        for (Json::ArrayIndex i = 0; i < 16; ++i) {
            if (!m[i].isNumeric())
                return {};
            t[i] = m[i].asDouble();
        }
        scan->setTransformation(t);
        if (!n["GridWidth"].isUInt() || !n["GridHeight"].isUInt() || !n["PointCount"].isUInt64()
            || !n["HasColor"].isBool())
            return {};
        scan->setPointInfo(n["GridWidth"].asUInt(), n["GridHeight"].asUInt(), n["PointCount"].asUInt64(),
                           n["HasColor"].asBool());
        // The resolution is optional: without a valid number the scan keeps its initial value,
        // whereas the fields above are required.
        if (n["ScanResolution"].isInt())
            scan->setScanResolution(n["ScanResolution"].asInt());
    } else if (cls == "ScanTarget") {
        auto* target = new ScanTarget(name, id);
        object = target;
        std::vector<double> parameters;
        // A missing list is read as an empty one; an entry that is not a number rejects the node.
        for (const auto& v : n["Parameters"]) {
            if (!v.isNumeric())
                return {};
            parameters.push_back(v.asDouble());
        }
        target->setTarget(n["TargetKind"].asString(), std::move(parameters));
    } else {
        // Any other class becomes a plain Object that keeps its name, uuid and children.
        object = new Object(name, id);
    }
    if (n.isMember("Children")) {
        if (!n["Children"].isArray())
            return {};
        for (const auto& c : n["Children"]) {
            RV_1_1::SmartPtr<Object> child = objectOf(c, depth + 1);
            // An unreadable child fails its parent too, so the caller gets a complete tree or
            // nothing.
            if (!child)
                return {};
            object->addChild(child);
        }
    }
    return object;
}

} // namespace

std::string safeName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        if (out.size() >= 48)
            break;
        // The test works on bytes, so a UTF-8 letter of two bytes gives two underscores: "Scan
        // 1/ü" becomes "Scan_1___". Path separators are replaced as well, which keeps the result a
        // single path component.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                           || c == '_' || c == '.';
        out += plain ? c : '_';
    }
    // Leading dots are replaced so that the result can be neither "." nor "..": "..a" becomes
    // "__a".
    for (char& c : out) {
        if (c != '.')
            break;
        c = '_';
    }
    return out.empty() ? std::string("_") : out;
}

std::string componentFor(const Uuid& uuid, const std::string& name)
{
    // The uuid keeps apart names that become equal, such as "a b" and "a_b".
    return safeName(name) + "-" + uuid.str();
}

bool liesBelow(const fs::path& base, const fs::path& path)
{
    std::error_code ec;
    // Symbolic links and ".." are resolved in both paths before they are compared; a plain text
    // comparison would miss them. A path that cannot be resolved counts as not below.
    const fs::path b = fs::weakly_canonical(fs::absolute(base, ec), ec);
    if (ec)
        return false;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        return false;
    const fs::path rel = p.lexically_relative(b);
    // For base /w, the path /w/a/b gives "a/b" and passes, /x gives "../x" and fails, and /w
    // itself gives "." and fails. An empty result means the paths have no common root.
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

ErrorPtr writeWork(const fs::path& file, const Work& work)
{
    Json::Value json(Json::objectValue);
    json["MetaData"] = work.metaData;
    json["Objects"] = work.objects.string();
    json["Settings"] = work.settings;
    json["SourcePath"] = work.sourcePath.string();
    json["TargetDir"] = work.targetDir.string();
    return writeText(file, JsonToStyledString(json));
}

ErrorPtr readWork(const fs::path& file, Work& work)
{
    Json::Value json;
    if (!readJsonFile(file, WORK_LIMITS, json, true) || !json.isObject())
        return readFailed(file, "The work file cannot be read.");
    // All fields are checked before the first assignment, so `work` is unchanged when an error is
    // returned.
    for (const char* key : {"MetaData", "Objects", "SourcePath", "TargetDir"})
        if (!json[key].isString())
            return readFailed(file, std::string("The work file has no text \"") + key + "\".");
    if (!json["Settings"].isObject())
        return readFailed(file, "The work file has no object \"Settings\".");
    work.metaData = json["MetaData"].asString();
    work.objects = json["Objects"].asString();
    work.settings = json["Settings"];
    work.sourcePath = json["SourcePath"].asString();
    work.targetDir = json["TargetDir"].asString();
    return nullptr;
}

ErrorPtr writeObject(const fs::path& file, const PtSetObject& scan)
{
    Json::Value json(Json::objectValue);
    json[K_FORMAT] = OBJECT_FORMAT;
    json[K_VERSION] = OBJECT_VERSION;
    json[K_OBJECT] = nodeOf(scan);
    return writeText(file, JsonToStyledString(json));
}

ErrorPtr readObject(const fs::path& file, RV_1_1::SmartPtr<PtSetObject>& scan)
{
    Json::Value json;
    if (!readJsonFile(file, WORK_LIMITS, json, true) || !json.isObject())
        return readFailed(file, "The object file cannot be read.");
    if (json[K_FORMAT] != OBJECT_FORMAT || !json[K_VERSION].isInt())
        return readFailed(file, "The file holds no object of this program.");
    // Files of this version or an older one are accepted; with OBJECT_VERSION 1, a file marked 2
    // is refused.
    if (json[K_VERSION].asInt() > OBJECT_VERSION)
        return readFailed(file, "The object file was written by a newer version.");
    // The cast leaves `scan` empty both for a malformed tree and for a top object that is no scan.
    // The earlier returns do not touch `scan`.
    scan = RV_1_1::dynamicCast<PtSetObject>(objectOf(json[K_OBJECT], 0));
    if (!scan)
        return readFailed(file, "The object file holds no scan.");
    return nullptr;
}

fs::path resultPointFile(const fs::path& targetDir, const Uuid& scan)
{
    // writeResult gives the scan this same path, so the result's points have to be stored here.
    return targetDir / RESULT_DIR / ProjectDocument::scanFileName(scan);
}

ErrorPtr writeResult(const fs::path& targetDir, PtSetObject& scan, fs::path& entryFile)
{
    const fs::path dir = targetDir / RESULT_DIR;
    // Set before the document is written, so that the write sees the scan with its result file.
    scan.setPointFile(resultPointFile(targetDir, scan.getUuid()));
    ProjectDocument document(RESULT_PROJECT, Uuid::generate());
    document.directory = dir;
    // The temporary document takes a counted reference to the scan. The scan must therefore live
    // on the heap and be held by the caller, or it would be released when the document ends.
    document.scanManager()->addChild(RV_1_1::SmartPtr<Object>(&scan));
    // Filled in before the write, so the caller has the path even if an error is returned.
    entryFile = ProjectDocument::entryFileFor(dir, RESULT_PROJECT);
    return document.write(entryFile);
}

ErrorPtr writeError(const fs::path& targetDir, const IError& error)
{
    return writeText(targetDir / ERROR_FILE, JsonToStyledString(error.toJson()));
}

} // namespace Yx::WorkDirectory
