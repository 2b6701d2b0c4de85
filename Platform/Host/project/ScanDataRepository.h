#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Host/base/Exceptions.h"
#include "Host/base/FileSystem.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/base/Uuid.h"
#include "Host/model/Attributes.h"
#include "Host/project/SpatialDatabase.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class ModelContext;
class ProjectDocument;
class RootObject;


// Metadata of a repository: attribute 2 the base revision (the last revision
// when the project was opened), attribute 3 the last revision (int32_t each).
class ScanDataRepositoryMetadata : public AttrContainer {
public:
    static constexpr uint32_t ATTR_BASE_REVISION = 2;
    static constexpr uint32_t ATTR_LAST_REVISION = 3;
    ScanDataRepositoryMetadata() : AttrContainer(8) {}
};

// The store of an open project-file project: its directory, entry file,
// object tree and revision history. The layout of a project directory:
//   <Name>.rvproj   the entry file (JSON)
//   Scans/          one PLY point file per scan
//   Pictures/       image files of picture objects
//   Meshes/         mesh files of mesh objects
//   preview.jpg     the project's preview image
class ScanDataRepository {
public:
    static const RV_1_1::String PROJECT_FILE_EXTENSION;     // L"rvproj" (no dot)
    static const RV_1_1::String PROJECT_PREVIEW_IMAGE_FILE; // L"preview.jpg"
    static const RV_1_1::String SCANS_DIRECTORY;            // L"Scans"
    static const RV_1_1::String PICTURES_DIRECTORY;         // L"Pictures"
    static const RV_1_1::String MESHES_DIRECTORY;           // L"Meshes"

    // Whether the file is a project's entry file: an existing regular file
    // with the entry-file extension.
    static bool isProjectEntryFile(const RV_1_1::File& file);
    // The entry file of the project in the directory, or null. A directory
    // with several entry files gives the first in name order.
    static RV_1_1::SmartPtr<RV_1_1::File> getProjectEntryFile(const RV_1_1::Directory& directory);
    // The name of the project in the directory (read from its entry file);
    // empty when there is none.
    static RV_1_1::String getProjectName(const RV_1_1::Directory& directory);
    // Whether the directory holds a project-file project.
    static bool repositoryExists(const RV_1_1::Directory& directory);

    // Opens the project of the entry file: reads the entry file only (the
    // scans' points are read when first needed) and builds its object tree.
    // A file that cannot be read, is not a project entry file or is of a newer
    // major version gives a ReadError naming the file.
    static std::pair<ErrorPtr, std::shared_ptr<ScanDataRepository>> open(const std::filesystem::path& entryFile);
    // Changes the project-file project in `directory` and writes its entry
    // file (no revision): the entry file as it is on disk is read, changed
    // and written in its place, so that nothing else reaches it (an open
    // project's unsaved changes stay unsaved). When the project is open, the
    // same change is then made to the open project's document under its model
    // lock, so that the open project and the disk agree; an open project that
    // reports itself read-only is not changed (WriteError). `change` may add
    // scans whose point files it has put into the directory, and may set
    // `rename` to a new project name (the entry file follows it). It is called
    // once for the document on disk and once more for the open one: each call
    // makes its own objects. Nothing is written when `change` fails.
    using Change = std::function<ErrorPtr(ProjectDocument& document, std::string& rename)>;
    static ErrorPtr modifyProject(const std::filesystem::path& directory, const Change& change);
    // The repository of the open project in `directory`, or null.
    static std::shared_ptr<ScanDataRepository> findOpen(const std::filesystem::path& directory);

    // An empty repository over a model context (not opened: loadUpdate
    // fills it). With `readOnly` the repository never writes.
    ScanDataRepository(ModelContext* context, bool readOnly);
    ~ScanDataRepository();
    ScanDataRepository(const ScanDataRepository&) = delete;
    ScanDataRepository& operator=(const ScanDataRepository&) = delete;

    // A project whose directory the process cannot write, or one written by
    // a newer minor version, is read-only: the application's saves and
    // commits refuse it, and so do changes through modifyProject while it is
    // open. A newer minor version's project that is not open is still
    // changed by modifyProject, keeping what that version wrote.
    bool isReadOnly() const;
    // Whether the repository is a local workspace (a project not stored in
    // a project directory of its own). Never for project-file projects.
    bool isLocalWorkspace() const;
    // Read and changed under the model lock of the repository's context.
    ScanDataRepositoryMetadata* getMetaData();

    // Notes a file the application wrote into the project's directory for an
    // object of its tree (an imported mesh's file): a save removes it once no
    // object names it any more.
    void noteWrittenFile(const std::filesystem::path& file);

    // Saves the project (entry file and changed point files) and appends a
    // revision with message, author and time. A save also removes, from the
    // project's own Scans/, Pictures/ and Meshes/ folders, the files that the
    // project wrote or its entry file named and that no object of the saved
    // tree names any more; other files there stay. The three flags are
    // accepted and not used by this store. Returns an I/O result code (0 success).
    IOMessages::IOResult commitUpdateNonInteractive(bool flag1, bool flag2, bool flag3, const RV_1_1::String& message,
                                                    const RV_1_1::String& author,
                                                    RV_1_1::SmartPtr<OctreeBuilderParameters> octreeParameters);
    // Saves the project in place without adding a revision; the code of the result.
    IOMessages::IOResult save();

    // The object tree of the project.
    RV_1_1::SmartPtr<RootObject> root() const;
    std::filesystem::path directory() const;
    std::filesystem::path entryFile() const;
    std::string name() const;
    // The project's identifier (the entry file's uuid); a nil uuid before the
    // repository was opened. Takes only the short info lock, so callers may
    // hold the model lock or a service's lock.
    Uuid getId() const;
    // Revision count in the history.
    int32_t lastRevision() const;
    // The model context whose lock guards the tree while it is saved.
    void attachContext(ModelContext* context);

    // Reads the project stored in `directory` (its entry file, tree and
    // revision history) into this repository: 0 when loaded, else
    // ProjectResults::READ_FAILED (no project there, or one that cannot be
    // read). Nothing is written.
    int loadUpdate(const RV_1_1::Directory& directory);
    // The project's directory; null before the repository was loaded.
    RV_1_1::SmartPtr<RV_1_1::Directory> getDirectory() const;
    // The revision history, oldest first.
    std::vector<struct Revision> getRevisions() const;
    // The directory where the cloud exchange keeps its marker files,
    // "<project>/Cloud" (it need not exist); null before the repository was loaded.
    RV_1_1::SmartPtr<RV_1_1::Directory> getCloudDataDirectory() const;

    // The project point cloud (SpatialDatabase.h). hasSpatialDB: whether the
    // project directory holds one; getSpatialDB: it, opened (null when it
    // cannot be read). Both may be called under the model lock.
    // createSpatialDB builds it anew over the listed scans (identifiers that
    // name no scan of the tree are passed over), scan by scan, without the
    // model lock; the cancel test is asked between scans and while the tree
    // is built. A result code: 0 built; 23 cancelled; 4 no project
    // directory; 5 a scan's points cannot be read; 6 the file cannot be
    // written; 26 out of memory. A failed or cancelled build leaves the
    // earlier point cloud, if any, as it was.
    bool hasSpatialDB() const;
    std::shared_ptr<SpatialDB> getSpatialDB() const;
    IOMessages::IOResult createSpatialDB(const std::set<Uuid>& scanIds, OctreeBuilderParameters& parameters,
                                         std::shared_ptr<ICancelInfo> cancel);

private:
    ScanDataRepository();
    IOMessages::IOResult saveInternal(bool addRevision, const RV_1_1::String& message, const RV_1_1::String& author);
    // Writes changed point files and the entry file; with `rename` the entry
    // file takes the new name. Holds mutex_.
    ErrorPtr writeLocked(const std::string& rename);
    // After the entry file `json` was written: removes the owned files it no
    // longer names (in the project's own folders) and owns what it names.
    void dropUnnamedFiles(const Json::Value& json);
    ErrorPtr writeMeshFiles();

    // Lock order: mutex_, then the context's model lock. infoMutex_ is taken
    // alone, so the accessors below may be called under the model lock.
    mutable std::mutex mutex_; // serialises saves and changes of the document
    std::unique_ptr<ProjectDocument> document_;
    RV_1_1::SmartPtr<RootObject> root_; // set once at open
    mutable std::mutex infoMutex_;
    std::filesystem::path directory_;
    std::filesystem::path entryFile_;
    std::string name_;
    Uuid id_;
    std::atomic<int32_t> lastRevision_{0};
    std::atomic<bool> readOnly_{false};
    std::atomic<bool> writable_{true}; // the directory and entry file can be written
    ScanDataRepositoryMetadata metadata_;
    std::atomic<ModelContext*> context_{nullptr};
    // Files of the project directory (relative) that the project wrote or its
    // entry file named: what a save may remove once nothing names them.
    mutable std::mutex ownedMutex_; // taken alone
    std::set<std::filesystem::path> ownedFiles_;
    // The project point cloud: buildMutex_ serialises builds (taken before
    // the model lock); spatialMutex_ guards the open database and is taken
    // alone.
    std::mutex buildMutex_;
    mutable std::mutex spatialMutex_;
    mutable std::shared_ptr<SpatialDB> spatialDb_;
    mutable std::filesystem::file_time_type spatialTime_{};
};

} // namespace Yx
