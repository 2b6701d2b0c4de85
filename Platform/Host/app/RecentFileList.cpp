/*
 * Keeps the recent-file list in memory under a mutex and stores it as a JSON array, and holds the
 * pointer to the current application object. Changing the list doesn't write it: the caller
 * follows up with writeList, as recentFileRenamed does. That function is installed as the project
 * rename hook by a static initialiser.
 */
#include "Host/app/RecentFileList.h"

#include "Host/base/AtomicFile.h"
#include "Host/base/FileSystem.h"
#include "Host/project/ProjectInfo.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include <fcntl.h>
#include <unistd.h>

RV_DEFINE_ROOT_CLASS(Yx::WinApp)
RV_DEFINE_CLASS(Yx::AppObject, Yx::WinApp)

namespace Yx {

namespace {
std::atomic<AppObject*> currentApp{nullptr};
}

RecentFileList::RecentFileList(std::filesystem::path file, size_t maxEntries) : file_(std::move(file)), max_(maxEntries)
{
    // Needs file_ and max_, which are both initialised before the body runs.
    readList();
}

size_t RecentFileList::getSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

RV_1_1::String RecentFileList::getEntry(size_t index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index < entries_.size() ? entries_[index] : RV_1_1::String();
}

std::vector<RV_1_1::String> RecentFileList::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

void RecentFileList::add(const RV_1_1::String& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing first keeps the path from appearing twice. With room for three, adding b to [a, b,
    // c] gives [b, a, c]; adding d then gives [d, b, a] and c drops off.
    std::erase(entries_, path);
    entries_.insert(entries_.begin(), path);
    if (entries_.size() > max_)
        entries_.resize(max_);
}

void RecentFileList::remove(size_t index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < entries_.size())
        entries_.erase(entries_.begin() + static_cast<long>(index));
}

bool RecentFileList::replace(const RV_1_1::String& from, const RV_1_1::String& to)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto first = std::find(entries_.begin(), entries_.end(), from);
    // Equal names report no change even if the entry exists, which spares recentFileRenamed a
    // needless write.
    if (first == entries_.end() || from == to)
        return false;
    // The moved file keeps the place of its first entry; no entry is left twice.
    const size_t place = static_cast<size_t>(first - entries_.begin());
    // An existing entry of the new name goes too: replacing a by c in [a, b, c] gives [c, b].
    std::vector<RV_1_1::String> kept;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (i == place)
            kept.push_back(to);
        else if (entries_[i] != from && entries_[i] != to)
            kept.push_back(entries_[i]);
    entries_ = std::move(kept);
    return true;
}

void RecentFileList::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

bool RecentFileList::writeList() const
{
    if (file_.empty())
        return true;
    Json::Value list(Json::arrayValue);
    {
        // Held only while the entries are copied out, so file access doesn't block other users of
        // the list.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_)
            list.append(entry.stringUTF8());
    }
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), list) + "\n";
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // A temporary file of its own per write, so that two writers never share one.
    return writeFileAtomically(file_, text);
}

void RecentFileList::readList()
{
    // Filled without the lock and moved in at the end, so readers see the old list or the new one,
    // never part of it.
    std::vector<RV_1_1::String> loaded;
    if (!file_.empty()) {
        std::ifstream in(file_, std::ios::binary);
        Json::Value list;
        Json::CharReaderBuilder builder;
        std::string errors;
        // Items that aren't text are skipped, and reading keeps the first max_ texts in file
        // order.
        if (in && Json::parseFromStream(builder, in, &list, &errors) && list.isArray())
            for (const auto& item : list)
                if (item.isString() && loaded.size() < max_)
                    loaded.push_back(RV_1_1::String::fromUTF8(item.asString()));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    entries_ = std::move(loaded);
}

WinApp* afxGetApp()
{
    return AppObject::theApp();
}

// Entries match by exact text, so both paths are normalised first: /p/./a.rvproj is looked up as
// /p/a.rvproj.
void recentFileRenamed(const std::filesystem::path& from, const std::filesystem::path& to)
{
    AppObject* app = AppObject::theApp();
    RecentFileList* recent = app ? app->getRecentFileList() : nullptr;
    if (recent && recent->replace(RV_1_1::fromPath(from.lexically_normal()), RV_1_1::fromPath(to.lexically_normal())))
        recent->writeList();
}

namespace {
// A project renamed through its information keeps its place in the list.
[[maybe_unused]] const bool renamesFollowed = (RvprojProjectInfo::setRenamedHook(&recentFileRenamed), true);
} // namespace

AppObject* AppObject::theApp()
{
    return currentApp.load();
}

void AppObject::setTheApp(AppObject* app)
{
    currentApp.store(app);
}

} // namespace Yx
