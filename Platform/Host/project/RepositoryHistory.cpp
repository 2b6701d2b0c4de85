/*
 * Loads a project directory into a repository and answers questions about its location and
 * revisions. loadUpdate reads the document first and then publishes it under the locks, so a
 * failed read leaves the earlier state in place. getRevisions takes the same mutex and therefore
 * sees the old document or the new one, never a half-changed state.
 */
#include <system_error>

#include "Host/project/ProjectResults.h"
#include "Host/project/ProjectDocument.h"
#include "Host/project/ScanDataRepository.h"

namespace fs = std::filesystem;

namespace Yx {

ScanDataRepository::ScanDataRepository(ModelContext* context, bool readOnly)
{
    context_ = context;
    readOnly_ = readOnly;
    writable_ = !readOnly;
}

int ScanDataRepository::loadUpdate(const RV_1_1::Directory& directory)
{
    RV_1_1::SmartPtr<RV_1_1::File> entry = getProjectEntryFile(directory);
    if (!entry)
        return ProjectResults::READ_FAILED;
    auto [error, doc] = ProjectDocument::read(entry->fsPath());
    if (error)
        return ProjectResults::READ_FAILED;
    std::error_code ec;
    fs::path dir = fs::absolute(entry->fsPath().parent_path(), ec).lexically_normal();
    // A normalised path can end in a separator: "/work/." becomes "/work/", which has no filename,
    // and is cut to "/work". The root itself is left alone.
    if (!dir.has_filename() && dir != dir.root_path())
        dir = dir.parent_path();
    doc->directory = dir;
    std::lock_guard<std::mutex> lock(mutex_);
    {
        // Taken while mutex_ is held. Code that needs both must keep this order, or two threads
        // can deadlock.
        std::lock_guard<std::mutex> info(infoMutex_);
        directory_ = dir;
        entryFile_ = dir / entry->fsPath().filename();
        name_ = doc->name;
        id_ = doc->uuid;
    }
    lastRevision_ = doc->lastRevision();
    metadata_.ensureAttribute(ScanDataRepositoryMetadata::ATTR_BASE_REVISION)->setValue(doc->lastRevision());
    metadata_.ensureAttribute(ScanDataRepositoryMetadata::ATTR_LAST_REVISION)->setValue(doc->lastRevision());
    root_ = doc->root;
    // Once set, the flag stays set: a later load of an older document does not make the repository
    // changeable again.
    readOnly_ = readOnly_ || doc->isNewerMinorVersion();
    {
        std::lock_guard<std::mutex> owned(ownedMutex_);
        ownedFiles_ = ProjectDocument::filesNamedBy(doc->toJson());
    }
    // Comes last because the steps above still read from doc, which is empty after the move.
    document_ = std::move(doc);
    return ProjectResults::OK;
}

RV_1_1::SmartPtr<RV_1_1::Directory> ScanDataRepository::getDirectory() const
{
    const fs::path dir = directory();
    if (dir.empty())
        return {};
    return RV_1_1::SmartPtr<RV_1_1::Directory>(new RV_1_1::Directory(dir));
}

RV_1_1::SmartPtr<RV_1_1::Directory> ScanDataRepository::getCloudDataDirectory() const
{
    const fs::path dir = directory();
    if (dir.empty())
        return {};
    return RV_1_1::SmartPtr<RV_1_1::Directory>(new RV_1_1::Directory(dir / "Cloud"));
}

// Returns a copy made under the lock, so it stays valid after another load. Before the first load
// the list is empty.
std::vector<Revision> ScanDataRepository::getRevisions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return document_ ? document_->revisions : std::vector<Revision>();
}

} // namespace Yx
