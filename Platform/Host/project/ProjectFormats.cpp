#include "Host/project/ProjectFormats.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <fstream>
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

// Copies the scans into the project-file project of `target` as a new scan
// folder named `folderName`: each point file is read (so that a broken one
// is refused) and written in the project's own form into its Scans folder;
// then the scans join the project's tree and its entry file is written. The
// point files are copied before the project is touched, so an open project's
// model lock is held only while its tree changes. On failure or cancel the
// point files already written are removed and the project is unchanged.
ErrorPtr copyScansInto(const ProjectInfo& target, const std::string& folderName, const std::vector<SourceScan>& scans,
                       const std::shared_ptr<ICancelInfo>& cancel)
{
    if (target.formatType != ProjectFormat_Rvproj::FORMAT_TYPE)
        return std::make_unique<InvalidValueError>(target.path);
    const fs::path targetDir = fs::absolute(fs::path(target.path)).lexically_normal();
    if (!ScanDataRepository::repositoryExists(RV_1_1::Directory(targetDir)))
        return std::make_unique<ReadError>(target.path);
    std::vector<fs::path> written;
    auto undo = [&](ErrorPtr error) {
        std::error_code ec;
        for (const auto& f : written)
            fs::remove(f, ec);
        return error;
    };
    std::vector<RV_1_1::SmartPtr<PtSetObject>> created;
    std::error_code ec;
    fs::create_directories(targetDir / ScanDataRepository::SCANS_DIRECTORY.stringUTF8(), ec);
    for (const auto& s : scans) {
        if (cancelled(cancel))
            return undo(std::make_unique<CancellationError>());
        ScanPoints points;
        if (ErrorPtr e = PointFile::read(s.pointFile, points))
            return undo(std::move(e));
        points.width = s.width;
        points.height = s.height;
        RV_1_1::SmartPtr<PtSetObject> scan(new PtSetObject(RV_1_1::String::fromUTF8(s.name)));
        const fs::path file = targetDir / ProjectDocument::scanFileName(scan->getUuid());
        if (ErrorPtr e = PointFile::write(file, points))
            return undo(std::move(e));
        written.push_back(file);
        scan->setTransformation(s.transformation);
        scan->setPointFile(file);
        scan->setPointInfo(s.width, s.height, points.points.size(), points.hasColor);
        created.push_back(scan);
    }
    if (cancelled(cancel))
        return undo(std::make_unique<CancellationError>());
    ErrorPtr error = ScanDataRepository::modifyProject(targetDir, [&](ProjectDocument& doc, std::string&) -> ErrorPtr {
        RV_1_1::SmartPtr<PtSetFolder> folder(new PtSetFolder(RV_1_1::String::fromUTF8(folderName)));
        for (const auto& scan : created)
            folder->addChild(RV_1_1::SmartPtr<Object>(scan.get()));
        doc.scanManager()->addChild(RV_1_1::SmartPtr<Object>(folder.get()));
        return nullptr;
    });
    // An open project whose entry file could not be written keeps the new
    // scans in its tree, so their point files stay for its next save.
    if (error && !ScanDataRepository::findOpen(targetDir))
        return undo(std::move(error));
    return error;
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
    std::vector<SourceScan> scans;
    for (const auto& scan : collectScans(*doc->root)) {
        SourceScan s;
        s.name = scan->getName().stringUTF8();
        s.pointFile = scan->getPointFile();
        s.transformation = scan->getTransformation();
        s.width = scan->getGridWidth();
        s.height = scan->getGridHeight();
        scans.push_back(std::move(s));
    }
    return copyScansInto(target, doc->name, scans, cancel);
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
