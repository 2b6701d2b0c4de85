#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "Host/base/Exceptions.h"
#include "Host/base/FileSystem.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"
#include "Host/model/Attributes.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class ModelContext;
class ProjectDocument;
class RootObject;

// Parameters of building a project's octree; none are used here.
class OctreeBuilderParameters : public RV_1_1::RefCounted {};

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
//   preview.jpg     the project's preview image
class ScanDataRepository {
public:
    static const RV_1_1::String PROJECT_FILE_EXTENSION;     // L"rvproj" (no dot)
    static const RV_1_1::String PROJECT_PREVIEW_IMAGE_FILE; // L"preview.jpg"
    static const RV_1_1::String SCANS_DIRECTORY;            // L"Scans"
    static const RV_1_1::String PICTURES_DIRECTORY;         // L"Pictures"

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
    // A repository of a project not yet on disk (a new project).
    static std::shared_ptr<ScanDataRepository> createInMemory(const std::string& name);

    ~ScanDataRepository();
    ScanDataRepository(const ScanDataRepository&) = delete;
    ScanDataRepository& operator=(const ScanDataRepository&) = delete;

    // A project whose directory the process cannot write, or one written by
    // a newer version, is read-only.
    bool isReadOnly() const;
    // Whether the repository is a local workspace (a project not stored in
    // a project directory of its own). Never for project-file projects.
    bool isLocalWorkspace() const;
    ScanDataRepositoryMetadata* getMetaData();

    // Saves the project (entry file and changed point files) and appends a
    // revision with message, author and time. The three flags are accepted
    // and not used by this store. Returns an I/O result code (0 success).
    IOMessages::IOResult commitUpdateNonInteractive(bool flag1, bool flag2, bool flag3, const RV_1_1::String& message,
                                                    const RV_1_1::String& author,
                                                    RV_1_1::SmartPtr<OctreeBuilderParameters> octreeParameters);
    // Saves the project in place without adding a revision; the code of the result.
    IOMessages::IOResult save();
    // Saves to another directory (which must exist and hold no project) and
    // makes that the project's place.
    ErrorPtr saveAs(const std::filesystem::path& directory);

    // The object tree of the project.
    RV_1_1::SmartPtr<RootObject> root() const;
    std::filesystem::path directory() const;
    std::filesystem::path entryFile() const;
    std::string name() const;
    // Revision count in the history.
    int32_t lastRevision() const;
    // The model context whose lock guards the tree while it is saved.
    void attachContext(ModelContext* context);

private:
    ScanDataRepository();
    IOMessages::IOResult saveInternal(bool addRevision, const RV_1_1::String& message, const RV_1_1::String& author);

    mutable std::mutex mutex_; // guards the fields below and serialises saves
    std::unique_ptr<ProjectDocument> document_;
    std::filesystem::path directory_;
    std::filesystem::path entryFile_;
    std::atomic<bool> readOnly_{false};
    ScanDataRepositoryMetadata metadata_;
    ModelContext* context_ = nullptr;
};

} // namespace Yx
