/*
 * Opens, saves and changes projects kept as a directory with one JSON entry file and folders of
 * scan, picture and mesh files. open() reads the entry file into a document whose object tree the
 * repository shares; saves write changed point and mesh files first, then the entry file, and last
 * delete files that it stopped naming. modifyProject() works on the entry file on disk and repeats
 * the change on the open project, if there is one. Saves and changes of an open project are
 * serialised by mutex_, the tree is read under the context's model lock, and infoMutex_ and
 * ownedMutex_ guard small pieces of state.
 */
#include "Host/project/ScanDataRepository.h"

#include <algorithm>
#include <system_error>

#include "Host/engines/PointFile.h"
#include "Host/model/Mesh.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ProjectDocument.h"
#include "Host/project/ProjectResults.h"
#include "Host/base/ProgressBar.h"

namespace fs = std::filesystem;

namespace Yx {

const RV_1_1::String ScanDataRepository::PROJECT_FILE_EXTENSION = L"rvproj";
const RV_1_1::String ScanDataRepository::PROJECT_PREVIEW_IMAGE_FILE = L"preview.jpg";
const RV_1_1::String ScanDataRepository::SCANS_DIRECTORY = L"Scans";
const RV_1_1::String ScanDataRepository::PICTURES_DIRECTORY = L"Pictures";
const RV_1_1::String ScanDataRepository::MESHES_DIRECTORY = L"Meshes";

namespace {

// Serialises changes of projects that are not open, so that two changes of
// one project's entry file cannot interleave and lose one of them.
std::mutex closedProjectsMutex;

// Gives one spelling for a directory so that two paths can be compared with ==. Links and dots are
// resolved as far as the path exists; when that fails, the dots are removed from the text alone.
fs::path normalDirectory(const fs::path& dir)
{
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec)
        p = fs::absolute(dir, ec).lexically_normal();
    // A trailing separator leaves an empty file name, so "/p/Sample/" would differ from
    // "/p/Sample"; taking the parent drops the separator. The root path has no file name either
    // and is kept as it is.
    if (!p.has_filename() && p != p.root_path())
        p = p.parent_path();
    return p;
}

void logError(const std::string& text, const IError& error)
{
    // Without a Models instance there is no log to write to, and the error is dropped here;
    // callers still pass on their own result.
    if (Models* models = Models::list.load())
        models->appendLogMsgExt(RV_1_1::String::fromUTF8(text + ": " + error.toJson().toStyledString()), 1,
                                __FILE__, __LINE__, __func__);
}

IOMessages::IOResult codeOf(const IError& error)
{
    const Json::Value json = error.toJson();
    // Only a ReadError becomes READ_FAILED. Every other type, such as WriteError or
    // InvalidValueError, is reported as WRITE_FAILED.
    return json["Type"].asString() == "ReadError" ? ProjectResults::READ_FAILED : ProjectResults::WRITE_FAILED;
}

// The context whose open project lives in `directory`, with its repository.
std::pair<ModelContext*, std::shared_ptr<ScanDataRepository>> openProjectIn(const fs::path& directory)
{
    Models* models = Models::list.load();
    if (!models)
        return {nullptr, nullptr};
    const fs::path wanted = normalDirectory(directory);
    for (ModelContext* ctx : models->contexts())
        if (auto repo = ctx->getScanDataRepository(); repo && normalDirectory(repo->directory()) == wanted)
            return {ctx, repo};
    return {nullptr, nullptr};
}

// After a rename has written the project into its new entry file, removes
// the old one. Where that fails the new file goes again, so that the
// directory keeps one entry file, the old one as it was, and the project
// still opens as before.
bool retireEntryFile(const fs::path& previous, const fs::path& renamed)
{
    std::error_code ec;
    fs::remove(previous, ec);
    if (!ec)
        return true;
    fs::remove(renamed, ec);
    return false;
}

} // namespace

bool ScanDataRepository::isProjectEntryFile(const RV_1_1::File& file)
{
    // extension() returns the dot as well, so the constant compared here must include it;
    // PROJECT_FILE_EXTENSION has no dot and would not match. A matching extension also means the
    // name is not empty, which front() in the next test relies on.
    return file.exists() && file.fsPath().extension() == ProjectDocument::ENTRY_FILE_EXTENSION
           && file.fsPath().filename().string().front() != '.';
}

RV_1_1::SmartPtr<RV_1_1::File> ScanDataRepository::getProjectEntryFile(const RV_1_1::Directory& directory)
{
    std::error_code ec;
    fs::directory_iterator it(directory.fsPath(), ec);
    // A directory that is missing or cannot be listed gives the same null result as one without a
    // project.
    if (ec)
        return {};
    fs::path best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (p.extension() != ProjectDocument::ENTRY_FILE_EXTENSION || name.front() == '.')
            continue;
        if (!it->is_regular_file(ec))
            continue;
        // Directory iteration has no defined order, so the smallest name is kept to give the same
        // answer each time. With "B.rvproj" and "A.rvproj" the result is "A.rvproj", whichever
        // comes first.
        if (best.empty() || name < best.filename().string())
            best = p;
    }
    if (best.empty())
        return {};
    return RV_1_1::SmartPtr<RV_1_1::File>(new RV_1_1::File(best));
}

RV_1_1::String ScanDataRepository::getProjectName(const RV_1_1::Directory& directory)
{
    auto entry = getProjectEntryFile(directory);
    if (!entry)
        return {};
    // An entry file whose header cannot be read gives an empty name, so callers cannot tell it
    // from a directory without a project.
    auto [error, doc] = ProjectDocument::readHeader(entry->fsPath());
    return error ? RV_1_1::String() : RV_1_1::String::fromUTF8(doc->name);
}

bool ScanDataRepository::repositoryExists(const RV_1_1::Directory& directory)
{
    return getProjectEntryFile(directory) != nullptr;
}

std::pair<ErrorPtr, std::shared_ptr<ScanDataRepository>> ScanDataRepository::open(const fs::path& entryFile)
{
    auto [error, doc] = ProjectDocument::read(entryFile);
    if (error)
        return {std::move(error), nullptr};
    // The default constructor is private, which rules out std::make_shared here.
    std::shared_ptr<ScanDataRepository> repo(new ScanDataRepository());
    // Only the parent is normalised. The file name stays as given, so an entry file that is itself
    // a link keeps its own name and directory.
    repo->entryFile_ = normalDirectory(entryFile.parent_path()) / entryFile.filename();
    repo->directory_ = repo->entryFile_.parent_path();
    repo->name_ = doc->name;
    repo->id_ = doc->uuid;
    repo->lastRevision_ = doc->lastRevision();
    // The document and root_ hold the same tree, so changes made through root() are what the next
    // save collects.
    repo->root_ = doc->root;
    doc->directory = repo->directory_;
    const RV_1_1::Directory dir(repo->directory_);
    const RV_1_1::File file(repo->entryFile_);
    repo->writable_ = dir.access(RV_1_1::FileSystemItem::ACCESS_WRITE)
                      && file.access(RV_1_1::FileSystemItem::ACCESS_WRITE);
    // Two separate reasons make a project read-only: missing write access, or a newer minor
    // version, even where the files could be written.
    repo->readOnly_ = !repo->writable_ || doc->isNewerMinorVersion();
    // Both attributes start at the same revision. Later saves move only ATTR_LAST_REVISION, so the
    // base keeps telling where this session began.
    repo->metadata_.ensureAttribute(ScanDataRepositoryMetadata::ATTR_BASE_REVISION)->setValue(doc->lastRevision());
    repo->metadata_.ensureAttribute(ScanDataRepositoryMetadata::ATTR_LAST_REVISION)->setValue(doc->lastRevision());
    // Starting with the files named on disk lets the first save remove those whose objects were
    // deleted since opening.
    repo->ownedFiles_ = ProjectDocument::filesNamedBy(doc->toJson());
    repo->document_ = std::move(doc);
    return {nullptr, repo};
}

ScanDataRepository::ScanDataRepository() = default;
ScanDataRepository::~ScanDataRepository() = default;

bool ScanDataRepository::isReadOnly() const
{
    return readOnly_.load();
}

bool ScanDataRepository::isLocalWorkspace() const
{
    return false;
}

ScanDataRepositoryMetadata* ScanDataRepository::getMetaData()
{
    return &metadata_;
}

IOMessages::IOResult ScanDataRepository::commitUpdateNonInteractive(bool, bool, bool, const RV_1_1::String& message,
                                                                    const RV_1_1::String& author,
                                                                    RV_1_1::SmartPtr<OctreeBuilderParameters>)
{
    // Takes the same path as save(), with a revision appended before the document is written.
    return saveInternal(true, message, author);
}

IOMessages::IOResult ScanDataRepository::save()
{
    return saveInternal(false, {}, {});
}

IOMessages::IOResult ScanDataRepository::saveInternal(bool addRevision, const RV_1_1::String& message,
                                                      const RV_1_1::String& author)
{
    // The flag is atomic, so a read-only project is refused without waiting for a save that is
    // running.
    if (readOnly_)
        return ProjectResults::READ_ONLY;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!document_)
        return ProjectResults::FAILED; // a repository that was never loaded
    // The revision must be in the document before writeLocked turns it into JSON. If writing fails
    // it is taken out again, or the next save would store a revision for a commit that was
    // reported as failed.
    if (addRevision)
        document_->appendRevision(message.stringUTF8(), author.stringUTF8());
    if (ErrorPtr error = writeLocked({})) {
        if (addRevision)
            document_->revisions.pop_back(); // the revision was not stored
        logError("Saving the project " + entryFile().string() + " failed", *error);
        return codeOf(*error);
    }
    {
        // Readers of the metadata hold the context's model lock.
        AllocMain modelLock(true, context_.load());
        metadata_.ensureAttribute(ScanDataRepositoryMetadata::ATTR_LAST_REVISION)->setValue(document_->lastRevision());
    }
    // What was changed is stored now.
    if (ModelContext* ctx = context_.load())
        ctx->setModified(false);
    lastRevision_ = document_->lastRevision();
    return ProjectResults::OK;
}

// Expects mutex_ to be held by the caller. An early return leaves the old entry file in place,
// though point files written up to then stay on disk and their scans count as saved.
ErrorPtr ScanDataRepository::writeLocked(const std::string& rename)
{
    // The scans and their state are taken under the model lock; the point
    // files are written without it (they may be large), then the entry file
    // is built under the lock again and written last, so that it only ever
    // names point files that are complete on disk.
    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans;
    {
        AllocMain modelLock(true, context_.load());
        // The smart pointers keep the scans alive after the model lock is released, even if one is
        // removed from the tree meanwhile.
        scans = collectScans(*document_->root);
    }
    std::vector<RV_1_1::SmartPtr<PtSetObject>> changed;
    const fs::path dir = directory();
    for (const auto& scan : scans) {
        // The entry file names point files inside the project only: a scan
        // whose points live elsewhere gets its own copy in the project, and a
        // scan without any points an empty point file.
        const fs::path file = scan->getPointFile();
        // For the directory /p/Sample, the file /p/Sample/Scans/a.ply gives "Scans/a.ply" and
        // stays where it is, while /p/Other/a.ply gives "../Other/a.ply" and is copied. An empty
        // result means that no relative path exists, for example for a scan without a file.
        const fs::path rel = file.lexically_relative(dir);
        // The grid size is carried over so that an empty scan keeps its width and height in the
        // file written for it.
        if (file.empty() && !scan->pointsModified()) {
            auto none = std::make_shared<ScanPoints>();
            none->width = scan->getGridWidth();
            none->height = scan->getGridHeight();
            scan->setPoints(none);
        }
        if (scan->pointsModified() || rel.empty() || *rel.begin() == "..")
            changed.push_back(scan);
    }
    std::error_code ec;
    if (!changed.empty())
        fs::create_directories(directory() / SCANS_DIRECTORY.stringUTF8(), ec);
    for (size_t i = 0; i < changed.size(); ++i) {
        // The name comes from the scan's uuid, so scans with equal names do not collide and a
        // later save of the same scan writes to the same file.
        const fs::path file = directory() / ProjectDocument::scanFileName(changed[i]->getUuid());
        auto points = changed[i]->points();
        // Points that cannot be loaded end the save here, before the entry file could name a file
        // without them.
        if (!points)
            return std::make_unique<ReadError>(changed[i]->getPointFile().string());
        if (ErrorPtr error = PointFile::write(file, *points))
            return error;
        // Marked only after the write succeeded; a scan whose write failed stays modified and is
        // written again by the next save.
        changed[i]->markPointsSaved(file);
        {
            std::lock_guard<std::mutex> owned(ownedMutex_);
            // Recorded at once and not at the end, so that if a later step fails, a following save
            // still knows the file and can remove it when its scan is gone.
            ownedFiles_.insert(ProjectDocument::scanFileName(changed[i]->getUuid()));
        }
        // Point files take the first 90 percent: with four changed scans, the second one reports
        // 45. The rest is left for meshes and the entry file.
        ProgressBar::report(90.0 * static_cast<double>(i + 1) / static_cast<double>(changed.size()));
    }

    if (ErrorPtr error = writeMeshFiles())
        return error;

    fs::path target = entryFile();
    std::string oldName = document_->name;
    if (!rename.empty() && rename != document_->name) {
        target = ProjectDocument::entryFileFor(directory(), rename);
        // Another project's entry file may already have this name; it is refused rather than
        // overwritten.
        if (fs::exists(target, ec))
            return std::make_unique<InvalidValueError>(rename);
        // Set before toJson so that the JSON carries the new name. Each failure below puts oldName
        // back, keeping the document in step with the entry file on disk.
        document_->name = rename;
    }
    Json::Value json;
    {
        AllocMain modelLock(true, context_.load());
        json = document_->toJson();
    }
    ErrorPtr error = ProjectDocument::writeJson(target, json);
    if (error) {
        document_->name = oldName;
        return error;
    }
    const fs::path previous = entryFile();
    if (target != previous && !retireEntryFile(previous, target)) {
        document_->name = oldName;
        return std::make_unique<WriteError>(previous.string());
    }
    // Runs only once the new entry file is in place. Deleting earlier would leave the old entry
    // file naming missing files if the write failed.
    dropUnnamedFiles(json);
    // The path, name and id are published under one lock, after everything that can fail.
    std::lock_guard<std::mutex> info(infoMutex_);
    entryFile_ = target;
    name_ = document_->name;
    id_ = document_->uuid;
    ProgressBar::report(100.0);
    return nullptr;
}

ErrorPtr ScanDataRepository::writeMeshFiles()
{
    // Meshes made in the project get their mesh file (written without the
    // model lock, like the point files) before the entry file names it.
    std::vector<RV_1_1::SmartPtr<Mesh>> meshes;
    {
        AllocMain modelLock(true, context_.load());
        // The filter passes Mesh objects only, which is what makes the static_cast valid. Meshes
        // without changed data are skipped.
        for (Object* o : document_->root->collect([](const Object& x) { return dynamic_cast<const Mesh*>(&x) != nullptr; }))
            if (auto* mesh = static_cast<Mesh*>(o); mesh->dataModified())
                meshes.emplace_back(mesh);
    }
    if (meshes.empty())
        return nullptr;
    std::error_code ec;
    fs::create_directories(directory() / MESHES_DIRECTORY.stringUTF8(), ec);
    for (const auto& mesh : meshes) {
        const fs::path rel = fs::path(MESHES_DIRECTORY.stringUTF8()) / (mesh->getUuid().str() + ".ply");
        auto data = mesh->data();
        // As with scans, missing data stops the save before the entry file is written.
        if (!data)
            return std::make_unique<ReadError>(mesh->getMeshFile().string());
        if (ErrorPtr error = MeshFiles::write(directory() / rel, *data))
            return error;
        mesh->markDataSaved(directory() / rel);
        std::lock_guard<std::mutex> owned(ownedMutex_);
        ownedFiles_.insert(rel);
    }
    return nullptr;
}

void ScanDataRepository::dropUnnamedFiles(const Json::Value& json)
{
    std::set<fs::path> named = ProjectDocument::filesNamedBy(json);
    const fs::path dir = directory();
    std::lock_guard<std::mutex> owned(ownedMutex_);
    std::error_code ec;
    for (const fs::path& file : ownedFiles_) {
        if (named.count(file))
            continue;
        // Only the project's own folders: a file it named elsewhere in its
        // directory is left to the user.
        const fs::path top = *file.begin();
        // The first path element decides: "Scans/a.ply" may be removed, "Notes/a.ply" may not.
        if (top != SCANS_DIRECTORY.stringUTF8() && top != PICTURES_DIRECTORY.stringUTF8()
            && top != MESHES_DIRECTORY.stringUTF8())
            continue;
        // symlink_status does not follow links, so a link put in place of the file is left alone,
        // as is a directory.
        if (fs::is_regular_file(fs::symlink_status(dir / file, ec)))
            fs::remove(dir / file, ec);
    }
    // From here on the project owns exactly what the saved entry file names.
    ownedFiles_ = std::move(named);
}

void ScanDataRepository::noteWrittenFile(const fs::path& file)
{
    // Paths are kept relative to the project, in the form filesNamedBy is compared with. A file
    // outside the directory is ignored, so a save can never remove it.
    const fs::path rel = file.lexically_normal().lexically_relative(directory());
    if (rel.empty() || *rel.begin() == ".." || rel.is_absolute())
        return;
    std::lock_guard<std::mutex> owned(ownedMutex_);
    ownedFiles_.insert(rel);
}

ErrorPtr ScanDataRepository::modifyProject(const fs::path& directory, const Change& change)
{
    // An open project's saves and this change are serialised by its mutex;
    // changes of projects that are not open by one mutex for all of them.
    auto [ctx, repo] = openProjectIn(directory);
    // Declared outside the branches so that whichever mutex is taken stays held until the function
    // returns.
    std::unique_lock<std::mutex> lock;
    fs::path entry;
    if (repo) {
        if (repo->isReadOnly())
            return std::make_unique<WriteError>(repo->entryFile().string());
        lock = std::unique_lock<std::mutex>(repo->mutex_);
        entry = repo->entryFile();
    } else {
        lock = std::unique_lock<std::mutex>(closedProjectsMutex);
        auto file = getProjectEntryFile(RV_1_1::Directory(directory));
        if (!file)
            return std::make_unique<ReadError>(directory.string());
        entry = file->fsPath();
    }
    const fs::path dir = entry.parent_path();

    // The change is made to the entry file as it is on disk.
    auto [error, doc] = ProjectDocument::read(entry);
    if (error)
        return std::move(error);
    // Tested before the change runs, since it may do work of its own, such as adding point files.
    if (!RV_1_1::File(entry).access(RV_1_1::FileSystemItem::ACCESS_WRITE)
        || !RV_1_1::Directory(dir).access(RV_1_1::FileSystemItem::ACCESS_WRITE))
        return std::make_unique<WriteError>(entry.string());
    std::string rename;
    if (ErrorPtr e = change(*doc, rename))
        return e;
    fs::path target = entry;
    std::error_code ec;
    // Asking for the current name counts as no rename. Otherwise the exists() test below would
    // find the project's own entry file and refuse it.
    const bool renamed = !rename.empty() && rename != doc->name;
    if (renamed) {
        target = ProjectDocument::entryFileFor(dir, rename);
        if (fs::exists(target, ec))
            return std::make_unique<InvalidValueError>(rename);
        doc->name = rename;
    }
    const Json::Value json = doc->toJson();
    if (ErrorPtr e = ProjectDocument::writeJson(target, json))
        return e;
    if (target != entry && !retireEntryFile(entry, target))
        return std::make_unique<WriteError>(entry.string());
    // A closed project is finished once the disk holds the change; the rest brings the open one up
    // to date.
    if (!repo)
        return nullptr;

    // The open project takes the same change; the disk holds it already, so
    // a failure here is only logged.
    {
        AllocMain modelLock(true, ctx);
        // The first call already settled the new name, so the one set by this second call is not
        // used.
        std::string ignored;
        if (ErrorPtr e = change(*repo->document_, ignored))
            logError("Changing the open project " + target.string() + " failed", *e);
        if (renamed)
            repo->document_->name = rename;
    }
    {
        std::lock_guard<std::mutex> owned(repo->ownedMutex_);
        // Added to the set, not put in its place: the open project may own files of unsaved
        // objects that the entry file on disk does not name.
        for (const fs::path& file : ProjectDocument::filesNamedBy(json))
            repo->ownedFiles_.insert(file);
    }
    std::lock_guard<std::mutex> info(repo->infoMutex_);
    repo->entryFile_ = target;
    repo->name_ = repo->document_->name;
    repo->id_ = repo->document_->uuid;
    return nullptr;
}

std::shared_ptr<ScanDataRepository> ScanDataRepository::findOpen(const fs::path& directory)
{
    return openProjectIn(directory).second;
}

RV_1_1::SmartPtr<RootObject> ScanDataRepository::root() const
{
    return root_;
}

fs::path ScanDataRepository::directory() const
{
    // The accessors return copies made under infoMutex_, so a rename in another thread cannot
    // change a path while it is being read.
    std::lock_guard<std::mutex> lock(infoMutex_);
    return directory_;
}

fs::path ScanDataRepository::entryFile() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return entryFile_;
}

std::string ScanDataRepository::name() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return name_;
}

Uuid ScanDataRepository::getId() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return id_;
}

int32_t ScanDataRepository::lastRevision() const
{
    return lastRevision_.load();
}

void ScanDataRepository::attachContext(ModelContext* context)
{
    context_.store(context);
}

} // namespace Yx
