#include "Host/project/ProjectFormats.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <system_error>

#include <json/reader.h>

#include "Host/engines/PointFile.h"
#include "Host/project/ProjectDocument.h"
#include "Host/project/ScanDataRepository.h"

namespace fs = std::filesystem;

namespace Yx {

const std::string ProjectFormat_Raw::MARKER_FILE = "RawScans.json";
const std::string ProjectFormat_RvDataV2::MARKER_FILE = "project.rvdata";

namespace {

bool cancelled(const std::shared_ptr<ICancelInfo>& cancel)
{
    return cancel && cancel->isCanceled();
}

// One entry as the kernel's getdents64 gives it.
struct KernelDirent {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Walks `root` (and, when recursive, every directory below it, without
// following symbolic links) and calls `visit` with each directory and the
// names of the regular files in it. Each directory is read once, in large
// blocks straight from the kernel (getdents64), with entry types from the
// directory itself where the file system gives them: this walk is the cost
// of a search. A root that cannot be read is a ReadError; directories below
// it that cannot be read are skipped.
template <class Visit>
ErrorPtr walk(const fs::path& root, bool recursive, const std::shared_ptr<ICancelInfo>& cancel, Visit&& visit)
{
    std::vector<std::string> pending{root.string()};
    std::vector<std::string> files;
    std::vector<char> buffer(64 * 1024);
    bool first = true;
    while (!pending.empty()) {
        if (cancelled(cancel))
            return std::make_unique<CancellationError>();
        std::string dir = std::move(pending.back());
        pending.pop_back();
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (first)
                return std::make_unique<ReadError>(root.string());
            continue;
        }
        first = false;
        files.clear();
        for (;;) {
            const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
            if (got <= 0)
                break;
            for (long at = 0; at < got;) {
                const auto* e = reinterpret_cast<const KernelDirent*>(buffer.data() + at);
                at += e->reclen;
                const char* n = e->name;
                if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                    continue;
                unsigned char type = e->type;
                if (type == DT_UNKNOWN) {
                    struct stat st;
                    if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
                }
                if (type == DT_REG) {
                    files.emplace_back(n);
                } else if (type == DT_DIR && recursive) {
                    std::string sub;
                    sub.reserve(dir.size() + 1 + std::strlen(n));
                    sub.append(dir).append("/").append(n);
                    pending.push_back(std::move(sub));
                }
            }
        }
        ::close(fd);
        visit(fs::path(dir), files);
    }
    return nullptr;
}

// A data folder's marker file, held to the entry files' limits.
bool readJsonFile(const fs::path& file, Json::Value& json)
{
    return Yx::readJsonFile(file, ProjectDocument::entryFileLimits(), json, false) && json.isObject();
}

std::string text(const Json::Value& json, const char* key)
{
    return json.isObject() && json[key].isString() ? json[key].asString() : std::string();
}

Uuid uuidOf(const Json::Value& json, const char* key)
{
    Uuid id;
    id.fromStr(text(json, key));
    return id;
}

// One scan to copy into a project-file project.
struct SourceScan {
    std::string name;
    fs::path pointFile;
    Mat4 transformation = identityMat4();
    uint32_t width = 0, height = 0;
};

// A scan list read from a marker file: entries with a name, a point file
// inside the source directory, optional grid size and an optional pose.
ErrorPtr readScanList(const fs::path& directory, const fs::path& marker, const char* listKey, const char* fileKey,
                      const char* poseKey, std::string& name, std::vector<SourceScan>& scans, const char* nameKey)
{
    Json::Value json;
    if (!readJsonFile(marker, json) || !json[listKey].isArray())
        return std::make_unique<ReadError>(marker.string());
    name = text(json, nameKey);
    if (name.empty())
        name = directory.filename().string();
    for (const auto& s : json[listKey]) {
        SourceScan scan;
        scan.name = text(s, "Name");
        const fs::path file = fs::path(text(s, fileKey)).lexically_normal();
        if (file.empty() || file.is_absolute() || *file.begin() == "..")
            return std::make_unique<ReadError>(marker.string());
        scan.pointFile = directory / file;
        if (scan.name.empty())
            scan.name = file.stem().string();
        if (s["Width"].isUInt())
            scan.width = s["Width"].asUInt();
        if (s["Height"].isUInt())
            scan.height = s["Height"].asUInt();
        if (poseKey && s.isMember(poseKey)) {
            const Json::Value& m = s[poseKey];
            if (!m.isArray() || m.size() != 16)
                return std::make_unique<ReadError>(marker.string());
            for (Json::ArrayIndex i = 0; i < 16; ++i) {
                if (!m[i].isNumeric())
                    return std::make_unique<ReadError>(marker.string());
                scan.transformation[i] = m[i].asDouble();
            }
        }
        scans.push_back(std::move(scan));
    }
    return nullptr;
}

// What a copy put into the target project's directory: the files it wrote
// and the directories it made for them. undo() removes them again, newest
// first, so that a failed copy leaves the directory as it was; a directory
// that something else has put a file into meanwhile stays.
class CopiedFiles {
public:
    explicit CopiedFiles(fs::path directory) : directory_(std::move(directory)) {}

    // Makes the folder `relative` of the project directory, as far as it is missing.
    void makeFolder(const fs::path& relative)
    {
        std::error_code ec;
        fs::path at = directory_;
        for (const auto& part : relative) {
            at /= part;
            if (fs::create_directory(at, ec))
                made_.push_back(at);
        }
    }
    void wrote(const fs::path& file) { files_.push_back(file); }

    ErrorPtr undo(ErrorPtr error)
    {
        std::error_code ec;
        for (auto it = files_.rbegin(); it != files_.rend(); ++it)
            fs::remove(*it, ec);
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            fs::remove(*it, ec); // only while empty
        files_.clear();
        made_.clear();
        return error;
    }

private:
    fs::path directory_;
    std::vector<fs::path> files_;
    std::vector<fs::path> made_;
};

// The directory of the project-file project of `target`, or why there is none.
ErrorPtr targetDirectory(const ProjectInfo& target, fs::path& directory)
{
    if (target.formatType != ProjectFormat_Rvproj::FORMAT_TYPE)
        return std::make_unique<InvalidValueError>(target.path);
    directory = fs::absolute(fs::path(target.path)).lexically_normal();
    if (!ScanDataRepository::repositoryExists(RV_1_1::Directory(directory)))
        return std::make_unique<ReadError>(target.path);
    return nullptr;
}

// Reads a scan's point file (so that a broken one is refused) and writes it
// in the project's own form as `relative` of the target directory.
ErrorPtr copyPoints(const fs::path& from, uint32_t width, uint32_t height, const fs::path& targetDir,
                    const fs::path& relative, CopiedFiles& copied, ScanPoints& points)
{
    if (!from.empty()) {
        if (ErrorPtr e = PointFile::read(from, points))
            return e;
    }
    points.width = width;
    points.height = height;
    copied.makeFolder(relative.parent_path());
    const fs::path file = targetDir / relative;
    if (ErrorPtr e = PointFile::write(file, points))
        return e;
    copied.wrote(file);
    return nullptr;
}

// Changes the target's entry file with `change` (see modifyProject); on
// failure the files of the copy are removed again.
ErrorPtr finishCopy(const fs::path& targetDir, CopiedFiles& copied, const std::shared_ptr<ICancelInfo>& cancel,
                    const ScanDataRepository::Change& change)
{
    if (cancelled(cancel))
        return copied.undo(std::make_unique<CancellationError>());
    if (ErrorPtr error = ScanDataRepository::modifyProject(targetDir, change))
        return copied.undo(std::move(error));
    return nullptr;
}

// Copies the scans into the project-file project of `target` as a new scan
// folder named `folderName`: each point file is read (so that a broken one
// is refused) and written in the project's own form into its Scans folder;
// then the scans join the project's entry file (and the tree of the project
// when it is open). The point files are copied before the project is
// touched, so an open project's model lock is held only while its tree
// changes. On failure or cancel what the copy wrote is removed and the
// project is unchanged.
ErrorPtr copyScansInto(const ProjectInfo& target, const std::string& folderName, const std::vector<SourceScan>& scans,
                       const std::shared_ptr<ICancelInfo>& cancel)
{
    fs::path targetDir;
    if (ErrorPtr e = targetDirectory(target, targetDir))
        return e;
    CopiedFiles copied(targetDir);
    struct Copy {
        const SourceScan* source;
        Uuid uuid;
        uint64_t count;
        bool color;
    };
    std::vector<Copy> copies;
    for (const auto& s : scans) {
        if (cancelled(cancel))
            return copied.undo(std::make_unique<CancellationError>());
        const Uuid uuid = Uuid::generate();
        ScanPoints points;
        if (ErrorPtr e = copyPoints(s.pointFile, s.width, s.height, targetDir, ProjectDocument::scanFileName(uuid),
                                    copied, points))
            return copied.undo(std::move(e));
        copies.push_back({&s, uuid, points.points.size(), points.hasColor});
    }
    const Uuid folderUuid = Uuid::generate();
    return finishCopy(targetDir, copied, cancel, [&](ProjectDocument& doc, std::string&) -> ErrorPtr {
        RV_1_1::SmartPtr<PtSetFolder> folder(new PtSetFolder(RV_1_1::String::fromUTF8(folderName), folderUuid));
        for (const auto& c : copies) {
            RV_1_1::SmartPtr<PtSetObject> scan(new PtSetObject(RV_1_1::String::fromUTF8(c.source->name), c.uuid));
            scan->setTransformation(c.source->transformation);
            scan->setPointFile(doc.directory / ProjectDocument::scanFileName(c.uuid));
            scan->setPointInfo(c.source->width, c.source->height, c.count, c.color);
            folder->addChild(RV_1_1::SmartPtr<Object>(scan.get()));
        }
        doc.scanManager()->addChild(RV_1_1::SmartPtr<Object>(folder.get()));
        return nullptr;
    });
}

} // namespace

// ---- project-file format ----------------------------------------------------------

ErrorPtr ProjectFormat_Rvproj::findProjects(RV_1_1::Directory& directory,
                                            std::vector<std::shared_ptr<ProjectInfo>>& projects, bool recursive,
                                            std::shared_ptr<ICancelInfo> cancel)
{
    std::vector<std::shared_ptr<ProjectInfo>> found;
    ErrorPtr error = walk(directory.makeAbsolute()->fsPath(), recursive, cancel,
                          [&](const fs::path& dir, const std::vector<std::string>& files) {
        // One project per directory: its first entry file in name order.
        const std::string* entry = nullptr;
        for (const auto& f : files)
            if (f.size() > ProjectDocument::ENTRY_FILE_EXTENSION.size() && f[0] != '.'
                && f.compare(f.size() - ProjectDocument::ENTRY_FILE_EXTENSION.size(), std::string::npos,
                             ProjectDocument::ENTRY_FILE_EXTENSION) == 0
                && (!entry || f < *entry))
                entry = &f;
        if (!entry)
            return;
        // An entry file that cannot be read is not listed; it does not stop the search.
        auto [e, doc] = ProjectDocument::readHeader(dir / *entry);
        if (e)
            return;
        auto info = std::make_shared<RvprojProjectInfo>(doc->name, dir.string(), doc->uuid);
        info->description = doc->description;
        info->position = doc->position;
        found.push_back(std::move(info));
    });
    if (error)
        return error;
    projects.insert(projects.end(), found.begin(), found.end());
    return nullptr;
}

ErrorPtr ProjectFormat_Rvproj::importProject(const ProjectInfo& source, const ProjectInfo& target,
                                             std::shared_ptr<ICancelInfo> cancel)
{
    auto sourceDir = RV_1_1::Directory::fromUTF8(source.path);
    auto targetDir = RV_1_1::Directory::fromUTF8(target.path);
    if (!sourceDir || !targetDir)
        return std::make_unique<ReadError>(!sourceDir ? source.path : target.path);
    // Copying a project into itself would only duplicate its scans.
    if (sourceDir->makeAbsolute()->fsPath() == targetDir->makeAbsolute()->fsPath())
        return std::make_unique<InvalidValueError>(target.path);
    auto entry = ScanDataRepository::getProjectEntryFile(*sourceDir);
    if (!entry)
        return std::make_unique<ReadError>(source.path);
    auto [error, doc] = ProjectDocument::read(entry->fsPath());
    if (error)
        return std::move(error);
    fs::path targetPath;
    if (ErrorPtr e = targetDirectory(target, targetPath))
        return e;

    // The whole tree is copied. Each object of the copy gets a uuid of its
    // own (the same project may be copied into one target more than once),
    // and the files the objects name are copied under the new uuids: point
    // files read and written again (a broken one is refused), images and
    // meshes byte for byte.
    CopiedFiles copied(targetPath);
    std::map<Uuid, ProjectDocument::CopiedObject> copies;
    std::vector<const Object*> pending;
    for (const auto& child : doc->root->getChildren())
        pending.push_back(child.get());
    while (!pending.empty()) {
        const Object* o = pending.back();
        pending.pop_back();
        for (const auto& child : o->getChildren())
            pending.push_back(child.get());
        if (cancelled(cancel))
            return copied.undo(std::make_unique<CancellationError>());
        ProjectDocument::CopiedObject copy{Uuid::generate(), {}};
        const std::string stem = copy.uuid.str();
        fs::path from;
        std::string folder;
        if (const auto* scan = dynamic_cast<const PtSetObject*>(o)) {
            copy.file = ProjectDocument::scanFileName(copy.uuid);
            ScanPoints points;
            if (ErrorPtr e = copyPoints(scan->getPointFile(), scan->getGridWidth(), scan->getGridHeight(), targetPath,
                                        copy.file, copied, points))
                return copied.undo(std::move(e));
        } else if (const auto* picture = dynamic_cast<const Picture*>(o)) {
            from = picture->getImageFile();
            folder = ScanDataRepository::PICTURES_DIRECTORY.stringUTF8();
        } else if (const auto* mesh = dynamic_cast<const MeshObject*>(o)) {
            from = mesh->getMeshFile();
            folder = ScanDataRepository::MESHES_DIRECTORY.stringUTF8();
        }
        if (!folder.empty() && !from.empty()) {
            copy.file = fs::path(folder) / (stem + from.extension().string());
            copied.makeFolder(folder);
            std::error_code ec;
            if (!fs::is_regular_file(from, ec))
                return copied.undo(std::make_unique<ReadError>(from.string()));
            if (!fs::copy_file(from, targetPath / copy.file, ec))
                return copied.undo(std::make_unique<WriteError>((targetPath / copy.file).string()));
            copied.wrote(targetPath / copy.file);
        }
        copies[o->getUuid()] = std::move(copy);
    }

    // The source's scans go into a scan folder named after it, keeping their
    // folders; its other objects join the target's root. The target takes
    // the source's description and position where it has none.
    const Uuid folderUuid = Uuid::generate();
    const ProjectDocument& from = *doc;
    return finishCopy(targetPath, copied, cancel, [&](ProjectDocument& into, std::string&) -> ErrorPtr {
        RV_1_1::SmartPtr<PtSetFolder> scans(new PtSetFolder(RV_1_1::String::fromUTF8(from.name), folderUuid));
        for (const auto& child : from.root->getChildren()) {
            if (dynamic_cast<const ScanManager*>(child.get())) {
                for (const auto& inner : child->getChildren())
                    scans->addChild(into.copyOf(from, *inner, copies));
            } else {
                into.root->addChild(into.copyOf(from, *child, copies));
            }
        }
        into.scanManager()->addChild(RV_1_1::SmartPtr<Object>(scans.get()));
        if (into.description.empty())
            into.description = from.description;
        if (into.position.empty())
            into.position = from.position;
        return nullptr;
    });
}

ErrorPtr ProjectFormat_Rvproj::createProject(const RV_1_1::Directory& directory, const std::string& name,
                                             const Uuid& uuid)
{
    if (!ProjectDocument::isValidProjectName(name))
        return std::make_unique<InvalidValueError>(name);
    if (!directory.exists())
        return std::make_unique<ReadError>(directory.getPath().stringUTF8());
    if (ScanDataRepository::repositoryExists(directory))
        return std::make_unique<InvalidValueError>(directory.getPath().stringUTF8());
    ProjectDocument doc(name, uuid.isNil() ? Uuid::generate() : uuid);
    doc.directory = directory.makeAbsolute()->fsPath();
    return doc.write(ProjectDocument::entryFileFor(doc.directory, name));
}

// ---- formats with a marker file --------------------------------------------------

namespace {

// Where a marker-file format keeps its project's name, uuid and scan list.
struct MarkerLayout {
    int formatType;
    const std::string& marker;
    const char* nameKey;
    const char* uuidKey;
    const char* listKey;
    const char* fileKey;
    const char* poseKey; // null: the scans have no pose
};

const MarkerLayout RAW_LAYOUT{ProjectFormat_Raw::FORMAT_TYPE, ProjectFormat_Raw::MARKER_FILE, "Name", "Uuid",
                              "Scans", "File", nullptr};
const MarkerLayout RVDATA_LAYOUT{ProjectFormat_RvDataV2::FORMAT_TYPE, ProjectFormat_RvDataV2::MARKER_FILE,
                                 "ProjectName", "ProjectUuid", "Stations", "PointFile", "Pose"};

// Finds the directories holding the layout's marker file; a marker that is
// not a JSON object is not listed.
ErrorPtr findMarked(const MarkerLayout& layout, RV_1_1::Directory& directory,
                    std::vector<std::shared_ptr<ProjectInfo>>& projects, bool recursive,
                    const std::shared_ptr<ICancelInfo>& cancel)
{
    std::vector<std::shared_ptr<ProjectInfo>> found;
    ErrorPtr error = walk(directory.makeAbsolute()->fsPath(), recursive, cancel,
                          [&](const fs::path& dir, const std::vector<std::string>& files) {
        for (const auto& f : files)
            if (f == layout.marker) {
                Json::Value json;
                if (!readJsonFile(dir / f, json))
                    return;
                std::string name = text(json, layout.nameKey);
                if (name.empty())
                    name = dir.filename().string();
                found.push_back(
                    std::make_shared<ProjectInfo>(layout.formatType, name, dir.string(), uuidOf(json, layout.uuidKey)));
                return;
            }
    });
    if (error)
        return error;
    projects.insert(projects.end(), found.begin(), found.end());
    return nullptr;
}

ErrorPtr importMarked(const MarkerLayout& layout, const ProjectInfo& source, const ProjectInfo& target,
                      const std::shared_ptr<ICancelInfo>& cancel)
{
    const fs::path dir = fs::absolute(fs::path(source.path)).lexically_normal();
    std::string name;
    std::vector<SourceScan> scans;
    if (ErrorPtr e = readScanList(dir, dir / layout.marker, layout.listKey, layout.fileKey, layout.poseKey, name,
                                  scans, layout.nameKey))
        return e;
    return copyScansInto(target, name, scans, cancel);
}

} // namespace

ErrorPtr ProjectFormat_Raw::findProjects(RV_1_1::Directory& directory,
                                         std::vector<std::shared_ptr<ProjectInfo>>& projects, bool recursive,
                                         std::shared_ptr<ICancelInfo> cancel)
{
    return findMarked(RAW_LAYOUT, directory, projects, recursive, cancel);
}

ErrorPtr ProjectFormat_Raw::importProject(const ProjectInfo& source, const ProjectInfo& target,
                                          std::shared_ptr<ICancelInfo> cancel)
{
    return importMarked(RAW_LAYOUT, source, target, cancel);
}

ErrorPtr ProjectFormat_RvDataV2::findProjects(RV_1_1::Directory& directory,
                                              std::vector<std::shared_ptr<ProjectInfo>>& projects, bool recursive,
                                              std::shared_ptr<ICancelInfo> cancel)
{
    return findMarked(RVDATA_LAYOUT, directory, projects, recursive, cancel);
}

ErrorPtr ProjectFormat_RvDataV2::importProject(const ProjectInfo& source, const ProjectInfo& target,
                                               std::shared_ptr<ICancelInfo> cancel)
{
    return importMarked(RVDATA_LAYOUT, source, target, cancel);
}

} // namespace Yx
