// Temporary bodies; replaced by the real store.
#include "Host/project/ProjectFormats.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/model/ProjectObjects.h"

namespace Yx {

// Supplies placeholder bodies so that code using the project classes links without a working
// store. Lookups report that nothing was found, while loading, saving, importing and creating
// report failure, so callers take their ordinary "no project" and error paths. No body touches the
// disk; the repository merely hands back its own members or empty values. ProjectInfo.cpp defines
// the same ProjectInfo and RvprojProjectInfo members, so the two files cannot be linked into one
// program.
class ProjectDocument {};

const std::string ProjectInfo::PARAM_NAME = "Name";
const std::string ProjectInfo::PARAM_PATH = "Path";
const std::string ProjectInfo::PARAM_UUID = "Uuid";
const std::string ProjectInfo::PARAM_FORMAT_TYPE = "FormatType";
const std::string RvprojProjectInfo::PARAM_DESCRIPTION = "Description";
const std::string RvprojProjectInfo::PARAM_POSITION = "Position";
const std::string ProjectFormat_Raw::MARKER_FILE = "RawScans.json";
const std::string ProjectFormat_RvDataV2::MARKER_FILE = "project.rvdata";
const RV_1_1::String ScanDataRepository::PROJECT_FILE_EXTENSION = L"rvproj";
const RV_1_1::String ScanDataRepository::PROJECT_PREVIEW_IMAGE_FILE = L"preview.jpg";
const RV_1_1::String ScanDataRepository::SCANS_DIRECTORY = L"Scans";
const RV_1_1::String ScanDataRepository::PICTURES_DIRECTORY = L"Pictures";

ProjectInfo::ProjectInfo(int f, std::string n, std::string p, Uuid u) : formatType(f), name(std::move(n)), path(std::move(p)), uuid(u) {}
ProjectInfo::~ProjectInfo() = default;
// False tells the caller that nothing was written; the JSON value is left as it came.
bool ProjectInfo::toJson(Json::Value&) const { return false; }
// Fails for well-formed input too, and names "Name" whichever keys are present.
std::tuple<ErrorPtr, std::shared_ptr<ProjectInfo>> ProjectInfo::fromJson(const Json::Value&) { return {std::make_unique<InvalidValueError>("Name"), nullptr}; }
// False even when an object is compared with itself.
bool ProjectInfo::equalWithEmptyUuidAllowed(const ProjectInfo&) const { return false; }
// The literal 0 has to stay equal to ProjectFormat_Rvproj::FORMAT_TYPE.
RvprojProjectInfo::RvprojProjectInfo(std::string n, std::string p, Uuid u) : ProjectInfo(0, std::move(n), std::move(p), u) {}
RvprojProjectInfo::~RvprojProjectInfo() = default;
std::shared_ptr<RvprojProjectInfo> RvprojProjectInfo::createFromDirectory(const RV_1_1::Directory&) { return nullptr; }
ErrorPtr RvprojProjectInfo::updateProject(const std::string&, const char*, const std::vector<double>*) { return std::make_unique<UnsupportedError>("updateProject"); }
bool RvprojProjectInfo::toJson(Json::Value&) const { return false; }

// Expands to both virtual methods of the format class F. The search returns a null error and
// leaves the list alone, so it counts as a success with no projects added, whereas an import is
// refused with UnsupportedError.
#define STUB_FORMAT(F) \
ErrorPtr F::findProjects(RV_1_1::Directory&, std::vector<std::shared_ptr<ProjectInfo>>&, bool, std::shared_ptr<ICancelInfo>) { return nullptr; } \
ErrorPtr F::importProject(const ProjectInfo&, const ProjectInfo&, std::shared_ptr<ICancelInfo>) { return std::make_unique<UnsupportedError>("importProject"); }
STUB_FORMAT(ProjectFormat_Rvproj)
STUB_FORMAT(ProjectFormat_Raw)
STUB_FORMAT(ProjectFormat_RvDataV2)
ErrorPtr ProjectFormat_Rvproj::createProject(const RV_1_1::Directory&, const std::string&, const Uuid&) { return std::make_unique<UnsupportedError>("createProject"); }

bool ScanDataRepository::isProjectEntryFile(const RV_1_1::File&) { return false; }
// An empty pointer, in line with isProjectEntryFile and repositoryExists answering false.
RV_1_1::SmartPtr<RV_1_1::File> ScanDataRepository::getProjectEntryFile(const RV_1_1::Directory&) { return {}; }
RV_1_1::String ScanDataRepository::getProjectName(const RV_1_1::Directory&) { return {}; }
bool ScanDataRepository::repositoryExists(const RV_1_1::Directory&) { return false; }
std::pair<ErrorPtr, std::shared_ptr<ScanDataRepository>> ScanDataRepository::open(const std::filesystem::path& f) { return {std::make_unique<ReadError>(f.string()), nullptr}; }
// Succeeds, unlike open, but drops the given name: name() returns empty text and root() a null
// pointer, which callers have to test before use.
std::shared_ptr<ScanDataRepository> ScanDataRepository::createInMemory(const std::string&) { return std::shared_ptr<ScanDataRepository>(new ScanDataRepository); }
ScanDataRepository::ScanDataRepository() = default;
ScanDataRepository::~ScanDataRepository() = default;
bool ScanDataRepository::isReadOnly() const { return readOnly_; }
bool ScanDataRepository::isLocalWorkspace() const { return false; }
ScanDataRepositoryMetadata* ScanDataRepository::getMetaData() { return &metadata_; }
// The 1 here and in save equals ProjectResults::FAILED, so a caller that compares with OK sees
// that nothing was saved.
IOMessages::IOResult ScanDataRepository::commitUpdateNonInteractive(bool, bool, bool, const RV_1_1::String&, const RV_1_1::String&, RV_1_1::SmartPtr<OctreeBuilderParameters>) { return 1; }
IOMessages::IOResult ScanDataRepository::save() { return 1; }
ErrorPtr ScanDataRepository::saveAs(const std::filesystem::path& d) { return std::make_unique<WriteError>(d.string()); }
RV_1_1::SmartPtr<RootObject> ScanDataRepository::root() const { return {}; }
std::filesystem::path ScanDataRepository::directory() const { return directory_; }
std::filesystem::path ScanDataRepository::entryFile() const { return entryFile_; }
std::string ScanDataRepository::name() const { return {}; }
int32_t ScanDataRepository::lastRevision() const { return 0; }
// Stores the bare pointer and takes no ownership, so the context has to outlive its use here.
void ScanDataRepository::attachContext(ModelContext* c) { context_ = c; }

} // namespace Yx
