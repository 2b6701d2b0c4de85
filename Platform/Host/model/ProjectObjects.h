#pragma once

// The object classes of a project's tree: the root, the scan manager with its
// scan folders and scans, and pictures. A project's tree is
//   RootObject
//     ScanManager
//       PtSetFolder ...        (scan folders, may nest)
//         PtSetObject ...      (scans)
//     Picture ...
// Objects are found by uuid through ModelContext::findObject.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "Host/base/Exceptions.h"
#include "Host/model/Models.h"
#include "Host/model/ScanPoints.h"
#include "Zeduvo/Errors.h"

class IProgress;

namespace Yx {


class PtSelectionFormula;

// The objects a project's selection holds, and its selection box (project
// coordinates: min x, y, z, max x, y, z); safe to use from several threads.
class SelectionList {
public:
    using Box = std::array<double, 6>;
    void setBox(const Box& box);
    // False when no box is set.
    bool getBox(Box& box) const;
    // Adds an object once; false when it was there or is null.
    bool add(const RV_1_1::SmartPtr<Object>& object);
    // Removes that object; a null object removes every entry and the box.
    void removeAll(const Object* object);
    // Removes every entry that lies in the subtree of `top`.
    void removeSubtree(const Object* top);
    bool contains(const Object* object) const;
    size_t getSize() const;
    std::vector<RV_1_1::SmartPtr<Object>> items() const;

private:
    mutable std::mutex mutex_;
    std::vector<RV_1_1::SmartPtr<Object>> items_;
    bool hasBox_ = false;
    Box box_{};
};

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

    // A project's root keeps an index of its tree's objects (see Object::find).
    explicit RootObject(RV_1_1::String name = L"Root", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid)
    {
        keepObjectIndex();
    }
    // The scan manager among the children; null when there is none.
    RV_1_1::SmartPtr<class ScanManager> getScanManager() const;

    SelectionList* getSelectionList() { return &selection_; }
    // The 3D point selection that the selection list stands for (the
    // selected scans' points, the project point cloud inside the box);
    // null when nothing is selected. Call under the model lock
    // (Host/model/PointSelection.cpp).
    RV_1_1::SmartPtr<PtSelectionFormula> getCurrentSelectionFormula();

    // Exceptions the host raised while working on this tree (failed commands
    // and others), oldest first.
    void addException(const RV_1_1::SmartPtr<Exception>& exception);
    size_t getNumExceptions() const;
    RV_1_1::SmartPtr<Exception> getException(size_t index) const;
    void clearExceptions();
    // Removes the exceptions from `index` on (those added after a count was taken).
    void clearExceptionsFrom(size_t index);

    bool canHold(const RV_1_1::YxClass& childClass) const override;

private:
    SelectionList selection_;
    mutable std::mutex exceptionsMutex_;
    std::vector<RV_1_1::SmartPtr<Exception>> exceptions_;
};

// While one lives (on any thread), the roots of the object trees collect no
// exceptions (RootObject::addException drops them): long operations that
// report their own failures hold one.
class BlockAddExceptions {
public:
    BlockAddExceptions();
    ~BlockAddExceptions();
    BlockAddExceptions(const BlockAddExceptions&) = delete;
    BlockAddExceptions& operator=(const BlockAddExceptions&) = delete;
    static bool isBlocked();
};

// A plain folder for pictures and further folders.
class Folder : public Object {
    RV_DECLARE_CLASS(Folder)
public:
    explicit Folder(RV_1_1::String name = L"Folder", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
    bool canHold(const RV_1_1::YxClass& childClass) const override;
};

class PtSetFolder : public Object {
    RV_DECLARE_CLASS(PtSetFolder)
public:
    explicit PtSetFolder(RV_1_1::String name = L"Scan folder", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
    bool canHold(const RV_1_1::YxClass& childClass) const override;

    // A locked folder keeps its scans where they are in a registration.
    bool isRegistrationLocked() const { return registrationLocked_.load(); }
    void setRegistrationLocked(bool locked) { registrationLocked_.store(locked); }

private:
    std::atomic<bool> registrationLocked_{false};
};

class C2CRegStatisticsContainer;
class ICancelInfo;
class RegSettings;
class RegistrationFolderInterface;
class TargetTensionsField;
struct ClusterRegistrationState;

// The scan manager of a cluster: the project's top scan container
// ("Scans", a child of the root, holding folders and scans), and the one a
// scan folder gets as its child when it becomes a cluster (a folder whose
// scans are registered together). The cluster of a scan manager is its
// parent scan folder, or the manager itself at the top. Its registration
// (Host/processing/ScanManager*.cpp) finds the cluster's scans'
// transformations; one that fails or is cancelled leaves them as they were.
class ScanManager : public Object {
    RV_DECLARE_CLASS(ScanManager)
public:
    explicit ScanManager(RV_1_1::String name = L"Scans", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
    bool canHold(const RV_1_1::YxClass& childClass) const override;

    // The folder's scan manager: the one it has; otherwise, when `make` is
    // set, a new one added to the folder (the folder becomes a cluster).
    // Null when the interface has no folder, or the folder has none and
    // `make` is not set.
    static RV_1_1::SmartPtr<ScanManager> create(const RegistrationFolderInterface& folder, bool make);
    // Registers `objects` (scans or scan folders of the interface's cluster)
    // against each other: the first keeps its place. Returns the cluster,
    // null when the registration failed or was cancelled.
    static RV_1_1::SmartPtr<ScanManager> runOutsideModelRegistration(const RegistrationFolderInterface& folder,
                                                                     const RV_1_1::SmartPtr<RegSettings>& settings,
                                                                     bool flag,
                                                                     const std::vector<const Object*>& objects,
                                                                     std::shared_ptr<ICancelInfo> cancel = {});

    // The settings the next registration of this cluster uses.
    void setRegSettings(const RV_1_1::SmartPtr<RegSettings>& settings);
    // Registers the cluster's scans with its settings. 0: done (its
    // figures tell whether it succeeded; only a successful registration
    // changes the transformations); 1: cancelled; 2: failed, `failure`
    // (when given) receives why. `cancel` stops it; without one the host's
    // global skip flag does. The flags are the host's and unused.
    int updateScanManager(bool flag1, bool flag2, std::shared_ptr<IProgress> progress, bool flag3,
                          std::shared_ptr<ICancelInfo> cancel = {}, ErrorPtr* failure = nullptr);
    // The cluster this manager registers (see above).
    Object* clusterObject() const;
    // Locks or unlocks the cluster (and, when `recursive`, everything below it).
    void setLocked(bool locked, bool recursive);
    // The point statistics of the last registration; null before one.
    RV_1_1::SmartPtr<C2CRegStatisticsContainer> collectScanPtTensionData(bool refresh) const;
    // The target tensions of the last registration; null before one.
    RV_1_1::SmartPtr<TargetTensionsField> collectTargetTensionData(bool refresh, void* observer) const;

    // The state of the cluster's registrations (created on first use).
    ClusterRegistrationState& registrationState() const;

protected:
    void writeAttributes(ObjectForm& form) const override;

private:
    mutable std::once_flag stateOnce_;
    mutable std::shared_ptr<ClusterRegistrationState> state_;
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
    // The scanner's resolution divisor the scan was recorded at (1 full,
    // 2 half, 4 quarter, ...); 0 when unknown.
    int getScanResolution() const;
    void setScanResolution(int resolution);

    bool isLoaded() const;
    // Reads the point file unless the points are loaded; null on success.
    ErrorPtr load();
    // Drops the loaded points (a later points() reads them again).
    void unload();
    // The same, as the host's I/O operation: 0 when the points are not in
    // memory afterwards; UNLOAD_UNSAVED when they were changed and not saved
    // (they stay, so that nothing is lost). The flag is the host's and unused.
    static constexpr IOMessages::IOResult UNLOAD_UNSAVED = 9;
    IOMessages::IOResult unload(bool flag);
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

    // The time stamp of the scan's preview: a value that changes whenever
    // the points change (setPoints) and stays the same otherwise (loading,
    // unloading and saving keep it). 0 when `stamp` was set; 1 when the scan
    // has neither points nor a point file (there is nothing to preview).
    int getPreviewTimestamp(long long& stamp) const;

    // A locked scan keeps its transformation in a registration.
    bool isRegistrationLocked() const { return registrationLocked_.load(); }
    void setRegistrationLocked(bool locked) { registrationLocked_.store(locked); }

    // The content hash of the file the scan was imported from (empty for a
    // scan that was not imported); an import of the same content is refused.
    std::string getSourceHash() const;
    void setSourceHash(const std::string& hash);

    // The identifier of the scan's data (the project point cloud is built
    // over these): the object's own identifier.
    Uuid getScanId() const { return getUuid(); }
    // Reasons to leave a scan out of the moving-objects filter, asked in
    // order: 1 an unloaded scan without points; 2 a scan that records no
    // angular grid (an imported point file: nothing to look up in); 3 an
    // unloaded scan whose point file is missing; 4 a scan that lies in no
    // project's tree.
    virtual bool exclusionTest1() const;
    virtual bool exclusionTest2() const;
    virtual bool exclusionTest3() const;
    virtual bool exclusionTest4() const;

protected:
    void writeAttributes(ObjectForm& form) const override;
    KeyAccess keyAccess(const std::string& key) const override;
    ErrorPtr checkValue(const std::string& key, const Json::Value& value) const override;
    void applyValue(const std::string& key, const Json::Value& value) override;

private:
    mutable std::mutex mutex_;
    Mat4 transformation_;
    std::filesystem::path pointFile_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t count_ = 0;
    bool color_ = false;
    int resolution_ = 0;
    std::shared_ptr<const ScanPoints> points_;
    bool modified_ = false;
    mutable long long previewStamp_ = 0; // 0: not yet taken
    std::atomic<bool> registrationLocked_{false};
    std::string sourceHash_;
};

// A picture object with its image file.
class Picture : public Object {
    RV_DECLARE_CLASS(Picture)
public:
    explicit Picture(RV_1_1::String name = L"Picture", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
    std::filesystem::path getImageFile() const;
    void setImageFile(const std::filesystem::path& file);
    // The picture's bitmap, read from its image file when `load` is set;
    // null when the picture has no image file, it holds no image, or its
    // header declares more than PreviewImage::MAX_PIXELS pixels or a kind
    // whose size cannot be read (PictureBitmap.cpp).
    RV_1_1::SmartPtr<class BitmapBase> getBitmap(bool load) const;

protected:
    void writeAttributes(ObjectForm& form) const override;
    KeyAccess keyAccess(const std::string& key) const override;

private:
    mutable std::mutex mutex_;
    std::filesystem::path imageFile_;
};

// A triangle mesh stored in the project (a PLY file of its own), such as
// one imported from a mesh file (ImportedObjects.cpp).
class MeshObject : public Object {
    RV_DECLARE_CLASS(MeshObject)
public:
    explicit MeshObject(RV_1_1::String name = L"Mesh", Uuid uuid = Uuid::generate()) : Object(std::move(name), uuid) {}
    std::filesystem::path getMeshFile() const;
    void setMeshFile(const std::filesystem::path& file);
    uint64_t getVertexCount() const;
    uint64_t getTriangleCount() const;
    void setMeshInfo(uint64_t vertices, uint64_t triangles);
    // The content hash of the file the mesh was imported from.
    std::string getSourceHash() const;
    void setSourceHash(const std::string& hash);

private:
    mutable std::mutex mutex_;
    std::filesystem::path meshFile_;
    uint64_t vertices_ = 0;
    uint64_t triangles_ = 0;
    std::string sourceHash_;
};

// A preview time stamp newer than `previous` and than every stamp given
// before in this process (PreviewStamp.cpp).
long long nextPreviewStamp(long long previous);

// Every scan of a subtree, depth first.
std::vector<RV_1_1::SmartPtr<PtSetObject>> collectScans(const Object& root);

} // namespace Yx
