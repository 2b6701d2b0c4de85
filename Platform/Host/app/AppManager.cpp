/*
 * Builds the list of installed apps by scanning the folders under one directory and turning each
 * usable manifest into an immutable AppPackage. A reload gathers and sorts the folders, passes
 * each to readPackage, logs those that yield nothing, and then replaces the shared list in one
 * step under the mutex. Lookups take the same mutex and hand out reference-counted packages, so a
 * caller can go on using one after a later reload has dropped it from the list. The process-wide
 * instance pointer is separate state that has to be set before getInstance returns anything but
 * null.
 */
#include "Host/app/AppManager.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>

#include <json/reader.h>
#include <json/value.h>

#include "Host/log/Log.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

std::atomic<AppManager*> instance{nullptr};

constexpr const char* kManifestFile = "manifest.json";

// An image named by the manifest: a plain file name inside the package folder.
bool imagePath(const fs::path& folder, const Json::Value& value, fs::path& out, std::string& reason)
{
    out.clear();
    if (value.isNull())
        return true;
    if (!value.isString()) {
        reason = "an icon name is not a text";
        return false;
    }
    const std::string name = value.asString();
    if (name.empty())
        return true;
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        reason = "the icon name \"" + name + "\" is not a file name inside the package";
        return false;
    }
    out = folder / name;
    return true;
}

// A missing key, an explicit null and a non-object parent all give the same null value, so callers
// need one isNull test for "not given". The result is a reference into the object or to the static
// null, so the parsed document must outlive it.
const Json::Value& member(const Json::Value& object, const char* key)
{
    static const Json::Value none;
    if (!object.isObject())
        return none;
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : none;
}

// Absent text counts as valid and empty; only a value of another type fails, and then the output
// keeps what it had.
bool optionalText(const Json::Value& value, std::string& out)
{
    if (value.isNull()) {
        out.clear();
        return true;
    }
    if (!value.isString())
        return false;
    out = value.asString();
    return true;
}

void logSkipped(const fs::path& folder, const std::string& reason)
{
    LogEntry entry;
    entry.level = 3;
    entry.text = "App package " + folder.string() + " skipped: " + reason;
    Log::instance().write(std::move(entry));
}

} // namespace

AppManifest::AppManifest() : AttrContainer(0)
{
    setOverflow(0, 0);
}

AppPackage::AppPackage(RV_1_1::String name, bool active, RV_1_1::SmartPtr<AppManifest> manifest, fs::path icon,
                       std::vector<AppTask> tasks)
    : name_(std::move(name)), active_(active), manifest_(std::move(manifest)), icon_(std::move(icon)),
      tasks_(std::move(tasks))
{
}

// Commands may repeat within a package, and the first in manifest order wins. The pointer refers
// into tasks_, so it is valid only while the package is alive.
const AppTask* AppPackage::findTask(const std::string& command) const
{
    for (const AppTask& task : tasks_)
        if (task.command == command)
            return &task;
    return nullptr;
}

AppManager::AppManager(fs::path appsDir) : appsDir_(std::move(appsDir))
{
    reload();
}

AppManager* AppManager::getInstance()
{
    return instance.load();
}

// Only the pointer is stored: ownership stays with the caller, who should set null here before
// destroying the manager.
void AppManager::setInstance(AppManager* manager)
{
    instance.store(manager);
}

// Inactive packages are included, since Active is recorded on the package but does not filter the
// list.
std::set<RV_1_1::String> AppManager::getInstalledApps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<RV_1_1::String> names;
    for (const auto& package : packages_)
        names.insert(package->getName());
    return names;
}

RV_1_1::SmartPtr<AppPackage> AppManager::getAppPackage(const RV_1_1::String& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& package : packages_)
        if (package->getName() == name)
            return package;
    return nullptr;
}

// Touches no member state, so it runs without the mutex. The first problem found ends the read
// with a reason, so a package is taken whole or not at all: one bad task rejects the app with all
// its other tasks.
RV_1_1::SmartPtr<AppPackage> AppManager::readPackage(const fs::path& folder, std::string& reason)
{
    std::ifstream in(folder / kManifestFile, std::ios::binary);
    if (!in) {
        reason = "no manifest";
        return nullptr;
    }
    Json::CharReaderBuilder builder;
    Json::Value manifest;
    std::string parseErrors;
    if (!Json::parseFromStream(builder, in, &manifest, &parseErrors) || !manifest.isObject()) {
        reason = "the manifest is not a JSON object";
        return nullptr;
    }
    const Json::Value& name = member(manifest, "Name");
    if (!name.isString() || name.asString().empty()) {
        reason = "the manifest has no name";
        return nullptr;
    }
    const Json::Value& active = member(manifest, "Active");
    if (!active.isNull() && !active.isBool()) {
        reason = "\"Active\" is not a boolean";
        return nullptr;
    }
    RV_1_1::SmartPtr<AppManifest> record(new AppManifest());
    const Json::Value& version = member(manifest, "Version");
    // Without a version the record is still created and simply gets no version value; a number
    // such as 1.2 without quotes rejects the package.
    if (version.isString())
        record->ensureAttribute(AppManifest::ATTR_VERSION)->setValue(RV_1_1::String::fromUTF8(version.asString()));
    else if (!version.isNull()) {
        reason = "\"Version\" is not a text";
        return nullptr;
    }
    fs::path icon;
    if (!imagePath(folder, member(manifest, "Icon"), icon, reason))
        return nullptr;

    std::vector<AppTask> tasks;
    const Json::Value& list = member(manifest, "Tasks");
    if (!list.isNull() && !list.isArray()) {
        reason = "\"Tasks\" is not an array";
        return nullptr;
    }
    // Iterating a null value visits nothing, so a manifest without Tasks gives an app with no
    // tasks.
    for (const Json::Value& entry : list) {
        AppTask task;
        if (!entry.isObject() || !member(entry, "Command").isString() || member(entry, "Command").asString().empty() ||
            !optionalText(member(entry, "Name"), task.name) || !optionalText(member(entry, "Tooltip"), task.tooltip)) {
            reason = "a task has no command or a caption that is not a text";
            return nullptr;
        }
        task.command = member(entry, "Command").asString();
        // Runs after both captions are read, so a missing tooltip and an empty one alike take the
        // name, which may itself be empty.
        if (task.tooltip.empty())
            task.tooltip = task.name;
        if (!imagePath(folder, member(entry, "Icon"), task.icon, reason))
            return nullptr;
        tasks.push_back(std::move(task));
    }
    // An app counts as active only when the manifest says true; leaving Active out makes it
    // inactive.
    return RV_1_1::SmartPtr<AppPackage>(new AppPackage(RV_1_1::String::fromUTF8(name.asString()),
                                                       active.isBool() && active.asBool(), std::move(record),
                                                       std::move(icon), std::move(tasks)));
}

void AppManager::reload()
{
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(appsDir_, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec))
            folders.push_back(it->path());
    // Directory iteration has no defined order. Sorting makes the winner among equal names the
    // same on every run: if folders a and b both declare "X", a is kept and b is logged.
    std::sort(folders.begin(), folders.end());

    std::vector<RV_1_1::SmartPtr<AppPackage>> packages;
    for (const fs::path& folder : folders) {
        std::string reason;
        RV_1_1::SmartPtr<AppPackage> package = readPackage(folder, reason);
        if (!package) {
            logSkipped(folder, reason);
            continue;
        }
        const bool taken = std::any_of(packages.begin(), packages.end(),
                                       [&](const auto& p) { return p->getName() == package->getName(); });
        if (taken) {
            logSkipped(folder, "an earlier package has the same name");
            continue;
        }
        packages.push_back(std::move(package));
    }
    // The lock is taken only for the swap, so lookups are not held up by file reading and see
    // either the old list or the new one.
    std::lock_guard<std::mutex> lock(mutex_);
    packages_ = std::move(packages);
}

} // namespace Yx
