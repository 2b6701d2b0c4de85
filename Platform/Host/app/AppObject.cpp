/*
 * Holds the process-wide application pointer and a most-recent-first list of file paths that is
 * kept in a JSON file. The list is loaded once on construction, and each change then updates
 * memory and rewrites the file while the mutex is held, so the saved order follows the order of
 * the changes.
 */
#include "Host/app/AppObject.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "Host/base/AtomicFile.h"

RV_DEFINE_ROOT_CLASS(Yx::WinApp)
RV_DEFINE_CLASS(Yx::AppObject, Yx::WinApp)

namespace Yx {

namespace {
std::atomic<WinApp*> theApp{nullptr};
}

WinApp* afxGetApp()
{
    return theApp.load();
}

void setAfxApp(WinApp* app)
{
    theApp.store(app);
}

RecentFileList::RecentFileList(std::filesystem::path file) : file_(std::move(file))
{
    load();
}

int RecentFileList::getSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
}

// An index out of range gives an empty string, because the list may shrink between a getSize call
// and this one. Use entries for a consistent copy.
RV_1_1::String RecentFileList::operator[](int index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(entries_.size()))
        return {};
    return entries_[static_cast<size_t>(index)];
}

std::vector<RV_1_1::String> RecentFileList::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

// Erasing before inserting moves a known path to the front instead of duplicating it: adding C to
// A, B, C gives C, A, B. The oldest entry drops off beyond MAX_ENTRIES.
void RecentFileList::add(const RV_1_1::String& path)
{
    if (path.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove(entries_.begin(), entries_.end(), path), entries_.end());
    entries_.insert(entries_.begin(), path);
    if (entries_.size() > static_cast<size_t>(MAX_ENTRIES))
        entries_.resize(MAX_ENTRIES);
    store();
}

void RecentFileList::remove(const RV_1_1::String& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t before = entries_.size();
    entries_.erase(std::remove(entries_.begin(), entries_.end(), path), entries_.end());
    // An unknown path changes nothing, so the file is not rewritten.
    if (entries_.size() != before)
        store();
}

// Called only from the constructor, before other threads can reach the object, hence no lock.
// Empty and non-text items are dropped, and the first of any duplicates keeps its place.
void RecentFileList::load()
{
    std::ifstream in(file_, std::ios::binary);
    if (!in)
        return;
    Json::Value list;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &list, &errors) || !list.isArray())
        return; // an unreadable list starts empty; the next change rewrites it
    for (const auto& item : list) {
        if (!item.isString() || item.asString().empty())
            continue;
        RV_1_1::String path = RV_1_1::String::fromUTF8(item.asString());
        if (std::find(entries_.begin(), entries_.end(), path) == entries_.end())
            entries_.push_back(path);
        if (entries_.size() == static_cast<size_t>(MAX_ENTRIES))
            break;
    }
}

// The caller must already hold mutex_; locking it here would deadlock, since std::mutex is not
// recursive.
void RecentFileList::store() const
{
    Json::Value list(Json::arrayValue);
    for (const auto& e : entries_)
        list.append(e.stringUTF8());
    Json::StyledWriter writer;
    // A failed write keeps the previous file; the list in memory stays right.
    writeFileAtomically(file_, writer.write(list));
}

AppObject::AppObject(const std::filesystem::path& dataDirectory)
{
    // With an empty directory no list is created, and getRecentFileList then returns null.
    if (!dataDirectory.empty())
        recent_ = std::make_unique<RecentFileList>(dataDirectory / "recent-files.json");
}

AppObject::~AppObject()
{
    // Clears the global pointer only if it still names this object, so destroying an old
    // application leaves a newly registered one in place. The exchange needs a modifiable variable
    // for the expected value, which is why this is copied.
    WinApp* self = this;
    theApp.compare_exchange_strong(self, nullptr);
}

RecentFileList* AppObject::getRecentFileList()
{
    return recent_.get();
}

} // namespace Yx
