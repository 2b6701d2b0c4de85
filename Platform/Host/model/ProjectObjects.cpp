/*
 * Keeps the in-memory state of a project's tree: which child classes a node accepts, what is
 * selected, which exceptions were raised, and a scan's points with their recorded figures.
 * Selection, exceptions and scan data are guarded by a mutex in their own object, and the getters
 * here copy values or pointers out under it. points() reads a scan's file on demand and load()
 * wraps it; setPoints() swaps in changed points, which both unload() forms keep until
 * markPointsSaved() clears the modified mark. Changes are announced to Models only after the
 * scan's mutex is released.
 */
#include "Host/model/ProjectObjects.h"
#include "Host/model/TransformObjects.h"

#include "Host/model/ObjectFiles.h"

RV_DEFINE_CLASS(Yx::RootObject, Yx::Object)
RV_DEFINE_CLASS(Yx::ScanManager, Yx::Object)
RV_DEFINE_CLASS(Yx::PtSetFolder, Yx::Object)
RV_DEFINE_CLASS(Yx::PtSetObject, Yx::Object)
RV_DEFINE_CLASS(Yx::Picture, Yx::Object)
RV_DEFINE_CLASS(Yx::Folder, Yx::Object)

namespace Yx {

// Looks at direct children only and takes the first match, so a manager that sits inside a scan
// folder is not found here.
RV_1_1::SmartPtr<ScanManager> RootObject::getScanManager() const
{
    for (const auto& child : getChildren())
        if (auto manager = RV_1_1::dynamicCast<ScanManager>(child))
            return manager;
    return {};
}

// ---- What holds what --------------------------------------------------------

bool RootObject::canHold(const RV_1_1::YxClass& c) const
{
    // The test is by derivation, so subclasses of the listed classes are accepted too. Scans and
    // scan folders are not named here; they belong below the scan manager.
    return c.isDerivedFrom(ScanManager::Class()) || c.isDerivedFrom(Folder::Class()) || c.isDerivedFrom(Picture::Class())
        || isPlacedObjectClass(c);
}

bool Folder::canHold(const RV_1_1::YxClass& c) const
{
    return c.isDerivedFrom(Folder::Class()) || c.isDerivedFrom(Picture::Class()) || isPlacedObjectClass(c);
}

bool ScanManager::canHold(const RV_1_1::YxClass& c) const
{
    return c.isDerivedFrom(PtSetFolder::Class()) || c.isDerivedFrom(PtSetObject::Class());
}

bool PtSetFolder::canHold(const RV_1_1::YxClass& c) const
{
    return c.isDerivedFrom(PtSetFolder::Class()) || c.isDerivedFrom(PtSetObject::Class());
}

// ---- Selection and exceptions -----------------------------------------------

bool SelectionList::add(const RV_1_1::SmartPtr<Object>& object)
{
    if (!object)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are compared by pointer, not by uuid. The search is linear and keeps the order in
    // which objects were added.
    for (const auto& item : items_)
        if (item == object)
            return false;
    items_.push_back(object);
    return true;
}

void SelectionList::removeAll(const Object* object)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!object) {
        items_.clear();
        hasBox_ = false;
        return;
    }
    // Removing a single object leaves the box alone, even when the list becomes empty; only the
    // null call above clears it.
    std::erase_if(items_, [object](const RV_1_1::SmartPtr<Object>& item) { return item.get() == object; });
}

void SelectionList::setBox(const Box& box)
{
    std::lock_guard<std::mutex> lock(mutex_);
    box_ = box;
    hasBox_ = true;
}

// Leaves `box` untouched when it returns false, so the caller must check the result before using
// it.
bool SelectionList::getBox(Box& box) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (hasBox_)
        box = box_;
    return hasBox_;
}

void SelectionList::removeSubtree(const Object* top)
{
    if (!top)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(items_, [top](const RV_1_1::SmartPtr<Object>& item) { return top->contains(item.get()); });
}

bool SelectionList::contains(const Object* object) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items_)
        if (item.get() == object)
            return true;
    return false;
}

size_t SelectionList::getSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

std::vector<RV_1_1::SmartPtr<Object>> SelectionList::items() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy whose smart pointers keep the objects alive, so a caller can iterate without
    // the lock while other threads change the selection.
    return items_;
}

namespace {
// A process-wide count rather than a flag, so that blocks may nest or overlap across threads: with
// two alive, the end of one leaves 1 and exceptions stay blocked until the other ends too.
std::atomic<int> exceptionBlocks{0};
} // namespace

BlockAddExceptions::BlockAddExceptions()
{
    exceptionBlocks.fetch_add(1);
}

BlockAddExceptions::~BlockAddExceptions()
{
    exceptionBlocks.fetch_sub(1);
}

bool BlockAddExceptions::isBlocked()
{
    return exceptionBlocks.load() > 0;
}

void RootObject::addException(const RV_1_1::SmartPtr<Exception>& exception)
{
    // A blocked exception is dropped entirely: it is neither stored nor logged below.
    if (!exception || BlockAddExceptions::isBlocked())
        return;
    {
        std::lock_guard<std::mutex> lock(exceptionsMutex_);
        exceptions_.push_back(exception);
    }
    // Outside an exception block the host also reports it to the user
    // (a headless host: in the log).
    if (!Exception::Block::isActive())
        if (Models* models = Models::list.load())
            models->appendLogMsgExt(RV_1_1::String(L"Host exception: ") + exception->getInfo() + RV_1_1::String(L" ") + exception->getInfo2(), 1,
                                    __FILE__, __LINE__, __func__);
}

size_t RootObject::getNumExceptions() const
{
    std::lock_guard<std::mutex> lock(exceptionsMutex_);
    return exceptions_.size();
}

RV_1_1::SmartPtr<Exception> RootObject::getException(size_t index) const
{
    std::lock_guard<std::mutex> lock(exceptionsMutex_);
    // An index past the end gives null, which also covers a list that was cleared after the caller
    // took its size.
    return index < exceptions_.size() ? exceptions_[index] : RV_1_1::SmartPtr<Exception>();
}

void RootObject::clearExceptions()
{
    std::lock_guard<std::mutex> lock(exceptionsMutex_);
    exceptions_.clear();
}

void RootObject::clearExceptionsFrom(size_t index)
{
    std::lock_guard<std::mutex> lock(exceptionsMutex_);
    // With a count of 3 taken earlier and 5 entries now, index 3 removes entries 3 and 4 and keeps
    // 0 to 2. The check is needed because an iterator beyond end() would be undefined; an index at
    // or past the size removes nothing.
    if (index < exceptions_.size())
        exceptions_.erase(exceptions_.begin() + static_cast<std::ptrdiff_t>(index), exceptions_.end());
}

// ---- Scans --------------------------------------------------------------------

PtSetObject::PtSetObject(RV_1_1::String name, Uuid uuid) : Object(std::move(name), uuid), transformation_(identityMat4())
{
}

PtSetObject::~PtSetObject() = default;

Mat4 PtSetObject::getTransformation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transformation_;
}

namespace {
// Tells the observers of scans that this one moved or got other points. A
// scan that is in no tree yet (being read or imported) is in nothing drawn
// from the tree either.
void announceChange(const PtSetObject& scan)
{
    if (!scan.getParent())
        return;
    if (Models* models = Models::list.load())
        models->scansChanged({scan.getUuid()}, {});
}
} // namespace

void PtSetObject::setTransformation(const Mat4& transformation)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting an equal matrix is no change and announces nothing. The comparison is exact, so
        // the smallest numeric difference counts as a move.
        if (transformation_ == transformation)
            return;
        transformation_ = transformation;
    }
    // Called after the lock's scope has ended: the mutex is not recursive, so an observer that
    // read this scan's fields on the same thread would deadlock otherwise.
    announceChange(*this);
}

std::filesystem::path PtSetObject::getPointFile() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pointFile_;
}

void PtSetObject::setPointFile(const std::filesystem::path& file)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pointFile_ = file;
}

uint32_t PtSetObject::getGridWidth() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
}

uint32_t PtSetObject::getGridHeight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
}

uint64_t PtSetObject::getPointCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool PtSetObject::hasColor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return color_;
}

void PtSetObject::setPointInfo(uint32_t width, uint32_t height, uint64_t count, bool color)
{
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
    count_ = count;
    color_ = color;
}

int PtSetObject::getScanResolution() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resolution_;
}

void PtSetObject::setScanResolution(int resolution)
{
    std::lock_guard<std::mutex> lock(mutex_);
    resolution_ = resolution;
}

bool PtSetObject::isLoaded() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return points_ != nullptr;
}

ErrorPtr PtSetObject::load()
{
    ErrorPtr error;
    points(&error);
    return error;
}

void PtSetObject::unload()
{
    // Resetting drops only this object's reference; a caller that still holds the pointer from
    // points() keeps its points alive.
    std::lock_guard<std::mutex> lock(mutex_);
    // Points changed in memory and not yet saved stay: dropping them would lose them.
    if (!modified_)
        points_.reset();
}

IOMessages::IOResult PtSetObject::unload(bool /*flag*/)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (modified_ && points_)
        return UNLOAD_UNSAVED;
    points_.reset();
    return 0;
}

std::shared_ptr<const ScanPoints> PtSetObject::points(ErrorPtr* error)
{
    std::filesystem::path file;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (points_)
            return points_;
        file = pointFile_;
    }
    // Read outside the lock: a large file takes a while, and other readers
    // of the scan's fields need not wait for it.
    auto loaded = std::make_shared<ScanPoints>();
    // A failed read changes no field of the scan, so the next call tries the file again.
    if (ErrorPtr e = ObjectFiles::readPoints(file, *loaded)) {
        if (error)
            *error = std::move(e);
        return nullptr;
    }
    // Several threads may have read the file at once. The first to store wins and the others
    // discard their copy, so that they share one object; points that setPoints() put in during the
    // read are likewise not overwritten by the file's.
    std::lock_guard<std::mutex> lock(mutex_);
    if (points_) // another thread was quicker
        return points_;
    // The grid size comes from the scan's record, while count and colour go the other way and are
    // corrected from what was read.
    loaded->width = width_;
    loaded->height = height_;
    count_ = loaded->points.size();
    color_ = loaded->hasColor;
    points_ = std::move(loaded);
    return points_;
}

void PtSetObject::setPoints(std::shared_ptr<const ScanPoints> points)
{
    std::unique_lock<std::mutex> lock(mutex_);
    points_ = std::move(points);
    modified_ = true;
    // The stamp must grow even if the clock was set back: with a previous stamp of 1000 and a
    // clock at 900, the result is at least 1001.
    previewStamp_ = nextPreviewStamp(previewStamp_);
    // Null points leave the recorded size, count and colour as they were.
    if (points_) {
        width_ = points_->width;
        height_ = points_->height;
        count_ = points_->points.size();
        color_ = points_->hasColor;
    }
    lock.unlock();
    announceChange(*this);
}

bool PtSetObject::pointsModified() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return modified_;
}

void PtSetObject::markPointsSaved(const std::filesystem::path& file)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pointFile_ = file;
    modified_ = false;
}

bool PtSetObject::exclusionTest1() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An unloaded scan with a recorded count of 500 passes, since its points can still be read;
    // only a count of 0 with nothing in memory excludes it.
    return !points_ && count_ == 0;
}

bool PtSetObject::exclusionTest2() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return width_ == 0 || height_ == 0;
}

bool PtSetObject::exclusionTest3() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    // The error code overload does not throw: a path that cannot be examined yields false and
    // counts as missing. Loaded points make the file irrelevant.
    return !points_ && (pointFile_.empty() || !std::filesystem::is_regular_file(pointFile_, ec));
}

bool PtSetObject::exclusionTest4() const
{
    return findContextOf(this) == nullptr;
}

std::filesystem::path Picture::getImageFile() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return imageFile_;
}

void Picture::setImageFile(const std::filesystem::path& file)
{
    std::lock_guard<std::mutex> lock(mutex_);
    imageFile_ = file;
}

namespace {
void collect(const Object& object, std::vector<RV_1_1::SmartPtr<PtSetObject>>& out)
{
    // Each scan is added before its own subtree is searched, and the search also goes below scans.
    // A folder holding scan 1, a subfolder with scan 2, and scan 3 gives 1, 2, 3.
    for (const auto& child : object.getChildren()) {
        if (auto scan = RV_1_1::dynamicCast<PtSetObject>(child))
            out.push_back(scan);
        collect(*child, out);
    }
}
} // namespace

// Only descendants are examined: when `root` is itself a scan, it is not in the result.
std::vector<RV_1_1::SmartPtr<PtSetObject>> collectScans(const Object& root)
{
    std::vector<RV_1_1::SmartPtr<PtSetObject>> out;
    collect(root, out);
    return out;
}

} // namespace Yx
