#pragma once

// The object classes of a project's tree: the root, the scan manager with its
// scan folders and scans, and pictures. A project's tree is
//   RootObject
//     ScanManager
//       PtSetFolder ...        (scan folders, may nest)
//         PtSetObject ...      (scans)
//     Picture ...
// Objects are found by uuid through ModelContext::findObject.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Host/model/Models.h"
#include "Host/model/ScanPoints.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class RootObject : public Object {
    RV_DECLARE_CLASS(RootObject)
private:
    // The project's frame: the root's 4x4 transformation, row-vector form
    // (p' = p M, translation in elements 12, 13, 14); the identity unless set.
    mutable std::mutex frameMutex_;
    RV_1_1::Mat4d<double> frame_{{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}};

public:
    RV_1_1::Mat4d<double> getTransformation() const
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        return frame_;
    }
    void setTransformation(const RV_1_1::Mat4d<double>& transformation)
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        frame_ = transformation;
    }

    explicit RootObject(RV_1_1::String name = L"Root", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
    // The scan manager among the children; null when there is none.
    RV_1_1::SmartPtr<class ScanManager> getScanManager() const;
};

class ScanManager : public Object {
    RV_DECLARE_CLASS(ScanManager)
public:
    explicit ScanManager(RV_1_1::String name = L"Scans", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
};

class PtSetFolder : public Object {
    RV_DECLARE_CLASS(PtSetFolder)
public:
    explicit PtSetFolder(RV_1_1::String name = L"Scan folder", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
};

// A scan: its transformation into the project's frame and its point file.
// Its points are read from the file when first needed (load) and can be
// dropped again (unload); the object is safe to use from several threads.
class PtSetObject : public Object {
    RV_DECLARE_CLASS(PtSetObject)
public:
    explicit PtSetObject(RV_1_1::String name = L"Scan", Uuid uuid = Uuid::generate());
    ~PtSetObject() override;

    Mat4 getTransformation() const;
    void setTransformation(const Mat4& transformation);

    // The absolute path of the scan's point file (PLY).
    std::filesystem::path getPointFile() const;
    void setPointFile(const std::filesystem::path& file);

    // What the project file records of the points, known without reading them.
    uint32_t getGridWidth() const;
    uint32_t getGridHeight() const;
    uint64_t getPointCount() const;
    bool hasColor() const;
    void setPointInfo(uint32_t width, uint32_t height, uint64_t count, bool color);

    bool isLoaded() const;
    // Reads the point file unless the points are loaded; null on success.
    ErrorPtr load();
    // Drops the loaded points (a later points() reads them again).
    void unload();
    // The points, loaded first when needed; null when they cannot be read
    // (`error` then receives why, when given).
    std::shared_ptr<const ScanPoints> points(ErrorPtr* error = nullptr);
    // Replaces the points in memory (marks them changed: the next save writes
    // the point file); updates the recorded point info.
    void setPoints(std::shared_ptr<const ScanPoints> points);
    // Whether the points in memory differ from the point file.
    bool pointsModified() const;
    // After a save wrote the point file.
    void markPointsSaved(const std::filesystem::path& file);

private:
    mutable std::mutex mutex_;
    Mat4 transformation_;
    std::filesystem::path pointFile_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t count_ = 0;
    bool color_ = false;
    std::shared_ptr<const ScanPoints> points_;
    bool modified_ = false;
};

// A picture object with its image file.
class Picture : public Object {
    RV_DECLARE_CLASS(Picture)
public:
    explicit Picture(RV_1_1::String name = L"Picture", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
    std::filesystem::path getImageFile() const;
    void setImageFile(const std::filesystem::path& file);

private:
    mutable std::mutex mutex_;
    std::filesystem::path imageFile_;
};

// Every scan of a subtree, depth first.
std::vector<RV_1_1::SmartPtr<PtSetObject>> collectScans(const Object& root);

} // namespace Yx
