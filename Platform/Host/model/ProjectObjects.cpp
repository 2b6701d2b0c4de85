#include "Host/model/ProjectObjects.h"

#include "Host/engines/PointFile.h"

RV_DEFINE_CLASS(Yx::RootObject, Yx::Object)
RV_DEFINE_CLASS(Yx::ScanManager, Yx::Object)
RV_DEFINE_CLASS(Yx::PtSetFolder, Yx::Object)
RV_DEFINE_CLASS(Yx::PtSetObject, Yx::Object)
RV_DEFINE_CLASS(Yx::Picture, Yx::Object)

namespace Yx {

RV_1_1::SmartPtr<ScanManager> RootObject::getScanManager() const
{
    for (const auto& child : getChildren())
        if (auto manager = RV_1_1::dynamicCast<ScanManager>(child))
            return manager;
    return {};
}

PtSetObject::PtSetObject(RV_1_1::String name, Uuid uuid) : Object(std::move(name), uuid), transformation_(identityMat4())
{
}

PtSetObject::~PtSetObject() = default;

Mat4 PtSetObject::getTransformation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transformation_;
}

void PtSetObject::setTransformation(const Mat4& transformation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    transformation_ = transformation;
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
    std::lock_guard<std::mutex> lock(mutex_);
    // Points changed in memory and not yet saved stay: dropping them would lose them.
    if (!modified_)
        points_.reset();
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
    if (ErrorPtr e = PointFile::read(file, *loaded)) {
        if (error)
            *error = std::move(e);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (points_) // another thread was quicker
        return points_;
    loaded->width = width_;
    loaded->height = height_;
    count_ = loaded->points.size();
    color_ = loaded->hasColor;
    points_ = std::move(loaded);
    return points_;
}

void PtSetObject::setPoints(std::shared_ptr<const ScanPoints> points)
{
    std::lock_guard<std::mutex> lock(mutex_);
    points_ = std::move(points);
    modified_ = true;
    if (points_) {
        width_ = points_->width;
        height_ = points_->height;
        count_ = points_->points.size();
        color_ = points_->hasColor;
    }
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
    for (const auto& child : object.getChildren()) {
        if (auto scan = RV_1_1::dynamicCast<PtSetObject>(child))
            out.push_back(scan);
        collect(*child, out);
    }
}
} // namespace

std::vector<RV_1_1::SmartPtr<PtSetObject>> collectScans(const Object& root)
{
    std::vector<RV_1_1::SmartPtr<PtSetObject>> out;
    collect(root, out);
    return out;
}

} // namespace Yx
