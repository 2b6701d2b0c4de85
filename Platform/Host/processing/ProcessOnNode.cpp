/*
 * Runs the pre-processing of one scan in a separate worker process and merges what it leaves back
 * into the open project. processOnNode claims and fills a work directory under nodeLock, releases
 * the lock while the worker runs, so that several scans can be processed at once, and takes it
 * again for importScanFromProject. The merge stages the result files beside their targets, renames
 * them into place and only then changes the object tree. Guard objects count the run and remove
 * its directory on every return path. nodeLock is taken before activeLock or counterLock, never
 * after them.
 */
#include "Host/processing/ProcessOnNode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

#include "Host/base/JsonFile.h"
#include "Host/engines/PointFile.h"
#include "Host/model/TargetObjects.h"
#include "Host/processing/NodeProcess.h"
#include "Host/processing/PreProcessScan.h"
#include "Host/processing/WorkDirectory.h"
#include "Host/project/ProjectDocument.h"
#include "Host/project/ScanDataRepository.h"
#include "Zeduvo/CancelInfo.h"

namespace fs = std::filesystem;
namespace Work = Yx::WorkDirectory;

namespace Yx::ProcessOnNode {

namespace {

// Identifiers handed to UnexpectedError to tell one failure point from another. A value can serve
// several points: SITE_NO_REPOSITORY is used both when preparing the run and when merging its
// result.
const char* const SITE_NO_CONTEXT = "0d6c1b2e-4f3a-4e58-9a71-6b2c8d9e0f13";
const char* const SITE_NO_REPOSITORY = "5a8e2f17-3c6d-4b90-8e4f-1d7a2b9c6e05";
const char* const SITE_NO_PROJECT_DIRECTORY = "9b1f4c6e-2d8a-4f37-b5e0-7c3a9d1e8f62";
const char* const SITE_PREPARE_FAILED = "e3c7a9d1-6b2f-4a05-8d4e-2f9b1c7a5e38";
const char* const SITE_NO_WORKER = "7f2d9b4a-1e6c-4d83-a0b5-3c8e7f2a9d16";
const char* const SITE_WORKER_EXIT = "c4a1e8f3-9d2b-4c67-b1f0-5e3a8d6c2b94";
const char* const SITE_WORKER_SIGNAL = "2e9f6a1c-8b4d-4f15-9c3e-a7d0b5e1f826";
const char* const SITE_ERROR_FILE = "a6d3f0b8-5c1e-4b29-8f7a-0e4c9b2d6a71";
const char* const SITE_NO_RESULT = "f1b8c5e2-0a7d-4e36-9b4c-8d2f6a1e3c57";
const char* const SITE_RESULT_SCAN = "4c9e2a7f-6d1b-4a80-b3e5-9f0d7c2a8b14";
const char* const SITE_MOVE_FAILED = "8a5f1d3c-2e9b-4f76-a4c0-6b1e8d5f2a39";

// Serialises the preparation of work directories, the merges and the counter.
std::mutex nodeLock;
// The work directories of the runs in progress: a second run of the same
// scan must not empty the first one's. A leaf lock.
std::mutex activeLock;
std::set<fs::path> activeDirectories;
// Guards the counter and the batch fields; a leaf, so that a run's end never
// waits for the node lock its own thread may hold.
std::mutex counterLock;
int runningCount = 0;
bool batchRunning = false;
std::chrono::steady_clock::time_point batchStart;

// Line and function come from the caller, because __LINE__ expands where it is written. The calls
// here use level 1 for errors and 5 for progress.
void log(const std::string& text, int level, int line, const char* function)
{
    Models::getOrCreate()->appendLogMsgExt(RV_1_1::String::fromUTF8(text), level, "ProcessOnNode", line, function);
}

// Measured on the steady clock, so a change of the system time does not distort it; 90000 ms give
// 1.5.
double minutesSince(std::chrono::steady_clock::time_point start)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ms.count()) / 60000.0;
}

std::string formatMinutes(const char* format, const std::string& name, double minutes)
{
    // snprintf cuts what does not fit: a very long scan name costs the end of the line, not memory
    // beyond the buffer.
    char buffer[512];
    if (name.empty())
        std::snprintf(buffer, sizeof buffer, format, minutes);
    else
        std::snprintf(buffer, sizeof buffer, format, name.c_str(), minutes);
    return buffer;
}

// Gives 16 hexadecimal digits, padded with zeros. The generator is shared by all callers and
// changes its state on each draw, hence the mutex around it.
std::string randomSuffix()
{
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(random()));
    return buffer;
}

// The first entry file below the directory, in name order; links are not followed.
fs::path findEntryFile(const fs::path& directory)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links and would accept a link to a file, so links are excluded
        // by a test of their own.
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ProjectDocument::ENTRY_FILE_EXTENSION)
            found.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes the choice the same on every run
    // over the same files.
    std::sort(found.begin(), found.end());
    return found.empty() ? fs::path() : found.front();
}

// A file moved beside its target under a temporary name, so that putting it
// in place is one rename that replaces the old file: the old file stays
// until the new one is complete there.
struct StagedFile {
    fs::path temporary, target;
};

// Brings the file into the target's directory under a hidden name, such as ".a.ply.incoming-" and
// 16 digits for "a.ply". Lying in the same directory, it can later replace the target by a plain
// rename. On false, nothing is left under the temporary name as far as it can be removed, and the
// target is untouched.
bool stage(const fs::path& from, const fs::path& to, StagedFile& staged)
{
    std::error_code ec;
    staged.target = to;
    staged.temporary = to.parent_path() / ("." + to.filename().string() + ".incoming-" + randomSuffix());
    fs::rename(from, staged.temporary, ec);
    if (ec) {
        // Another file system: a copy takes the rename's place.
        ec.clear();
        // After a copy the source stays where it was; it goes when the work directory is removed.
        fs::copy_file(from, staged.temporary, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            // A copy that broke off may have left a partial file. ec is overwritten here, which is
            // why false is returned outright.
            fs::remove(staged.temporary, ec);
            return false;
        }
    }
    return true;
}

void unstage(const StagedFile& staged)
{
    std::error_code ec;
    fs::remove(staged.temporary, ec);
}

// Puts the staged file in place. When the rename fails, the old target stays and the staged file
// is dropped, so the caller has nothing to clean up for this file.
bool commit(const StagedFile& staged)
{
    std::error_code ec;
    fs::rename(staged.temporary, staged.target, ec);
    if (ec)
        unstage(staged);
    // unstage uses an error code of its own, so ec still tells how the rename went.
    return !ec;
}

bool moveInto(const fs::path& from, const fs::path& to)
{
    StagedFile staged;
    return stage(from, to, staged) && commit(staged);
}

// The first spatial file the worker left, in name order; none when it left none.
fs::path findSpatialFile(const fs::path& workDirectory)
{
    // A missing directory sets ec at once, so the loop does not start and an empty path comes
    // back. For the import that means there is no spatial file, not an error.
    std::vector<fs::path> found;
    std::error_code ec;
    const fs::path dir = workDirectory / Work::SPATIAL_DIR;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".qcl")
            found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found.empty() ? fs::path() : found.front();
}

// The count of running node runs and the batch's start and end lines.
class RunCounter {
public:
    // The first run to start opens a batch, and runs that overlap it join it. With two overlapping
    // runs the count goes 1, 2, 1, 0: the start line is written at the first step and the finish
    // line at the last.
    RunCounter()
    {
        std::lock_guard<std::mutex> lock(counterLock);
        ++runningCount;
        if (!batchRunning) {
            log("Multi node processing started.", 5, __LINE__, "Yx::ProcessOnNode::processOnNode");
            batchStart = std::chrono::steady_clock::now();
            batchRunning = true;
        }
    }
    ~RunCounter()
    {
        std::lock_guard<std::mutex> lock(counterLock);
        // The decrement yields the old value, so 1 means that this was the last run. Count and
        // batch state change under one lock; otherwise a run starting just now could join a batch
        // that is being closed.
        if (runningCount-- == 1 && batchRunning) {
            log(formatMinutes("Processing finished. Took %.2f minutes", "", minutesSince(batchStart)), 5, __LINE__,
                "Yx::ProcessOnNode::processOnNode");
            batchRunning = false;
        }
    }
};

// Removes the work directory when the run ends, whatever way it ends, and
// frees it for the next run of the scan.
struct WorkDirectoryGuard {
    // Stays empty until the run has claimed its directory; an empty path makes the destructor do
    // nothing.
    fs::path directory;
    ~WorkDirectoryGuard()
    {
        if (directory.empty())
            return;
        std::error_code ec;
        // Deleted before the claim is released: the other way round, a new run of the same scan
        // could claim the directory and have its fresh files deleted.
        fs::remove_all(directory, ec);
        std::lock_guard<std::mutex> lock(activeLock);
        activeDirectories.erase(directory);
    }
};

} // namespace

int runningNodes()
{
    std::lock_guard<std::mutex> lock(counterLock);
    return runningCount;
}

// The result tells the two cases apart: the object found in `older` when the uuid is already
// there, null when the child was moved. Just the direct children are compared, not deeper levels.
RV_1_1::SmartPtr<Object> addChildToOldIfNotExisting(const RV_1_1::SmartPtr<Object>& older,
                                                    const RV_1_1::SmartPtr<Object>& child)
{
    for (const auto& existing : older->getChildren())
        if (existing->getUuid() == child->getUuid())
            return existing;
    // Detaching takes the child out of its old parent's list, so `child` must be a reference held
    // elsewhere. mergeTreeDiff passes an element of its copied list, which keeps the object alive
    // until it is added again.
    if (Object* parent = child->getParent())
        parent->removeChild(child.get());
    older->addChild(child);
    return {};
}

// If `newer` has A, and B with a child B1, while `older` has just B, then A moves over with its
// subtree, B stays the older object, and the recursion moves B1 below it. Properties of objects
// both sides have are not copied. Throws std::runtime_error when either root is null.
void mergeTreeDiff(const RV_1_1::SmartPtr<Object>& newer, const RV_1_1::SmartPtr<Object>& older)
{
    if (!newer || !older)
        throw std::runtime_error("One of the roots is null");
    // A copy: moving a child out of `newer` shortens its own list.
    const std::vector<RV_1_1::SmartPtr<Object>> children = newer->getChildren();
    for (const auto& child : children) {
        if (!child)
            continue;
        RV_1_1::SmartPtr<Object> existing = addChildToOldIfNotExisting(older, child);
        if (existing && !child->getChildren().empty())
            mergeTreeDiff(child, existing);
    }
}

// Returns null on success. The checks of the project, the scan's uuid and the file paths come
// first, then the files, then the tree. processOnNode calls it with nodeLock held, which keeps two
// merges from running at the same time.
ErrorPtr importScanFromProject(RV_1_1::SmartPtr<PtSetObject>& scan, const fs::path& workDirectory)
{
    if (!scan)
        return std::make_unique<UnexpectedError>(SITE_RESULT_SCAN);
    const fs::path entryFile = findEntryFile(workDirectory);
    if (entryFile.empty())
        return std::make_unique<UnexpectedError>(SITE_NO_RESULT, "The worker left no processed project.", nullptr);
    auto [readError, document] = ProjectDocument::read(entryFile);
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    if (readError)
        return std::move(readError);
    // The first scan of the processed project is the one that counts, and it must carry the uuid
    // of the scan that was sent.
    const std::vector<RV_1_1::SmartPtr<PtSetObject>> found = collectScans(*document->root);
    if (found.empty() || found.front()->getUuid() != scan->getUuid())
        return std::make_unique<UnexpectedError>(SITE_RESULT_SCAN, "The processed project holds no such scan.",
                                                 nullptr);
    RV_1_1::SmartPtr<PtSetObject> processed = found.front();
    const fs::path source = processed->getPointFile();
    // The path is read from the worker's project and could name any file. Staging moves the file
    // away from where it is, so a path outside the work directory must be refused before that.
    if (!Work::liesBelow(workDirectory, source))
        return std::make_unique<NotAllowedError>(
            "The processed scan names a point file outside its work directory: " + source.string(), nullptr);
    std::error_code exists;
    if (!fs::is_regular_file(source, exists))
        return std::make_unique<UnexpectedError>(SITE_NO_RESULT, "No scan file found after processing.", nullptr);

    ModelContext* context = findContextOf(scan.get());
    fs::path target = scan->getPointFile();
    // A scan without a point file of its own gets one in the repository, named after its uuid.
    if (target.empty()) {
        std::shared_ptr<ScanDataRepository> repository = context ? context->getScanDataRepository() : nullptr;
        if (!repository)
            return std::make_unique<UnexpectedError>(SITE_NO_REPOSITORY);
        target = repository->directory() / ProjectDocument::scanFileName(scan->getUuid());
    }
    std::error_code ec;
    // The error code is not looked at here: without the directory, staging below fails and reports
    // it.
    fs::create_directories(target.parent_path(), ec);
    // Both files are staged before either replaces the project's: a failed
    // staging leaves the project's files as they were.
    StagedFile stagedPoints, stagedSpatial;
    const fs::path spatial = findSpatialFile(workDirectory);
    if (!spatial.empty() && !Work::liesBelow(workDirectory, spatial))
        return std::make_unique<NotAllowedError>("The spatial file lies outside the work directory.", nullptr);
    if (!stage(source, target, stagedPoints))
        return std::make_unique<MoveError>(target.string(), "The processed point file cannot be put in place.",
                                           nullptr);
    // The spatial file's place is derived from the point file's target, so the two stay side by
    // side. Its staging failing also drops the staged points, and neither target has been touched
    // yet.
    if (!spatial.empty() && !stage(spatial, PreProcessScan::spatialFileFor(target), stagedSpatial)) {
        unstage(stagedPoints);
        return std::make_unique<MoveError>(stagedSpatial.target.string(),
                                           "The processed spatial file cannot be put in place.", nullptr);
    }
    if (!commit(stagedPoints)) {
        if (!spatial.empty())
            unstage(stagedSpatial);
        return std::make_unique<MoveError>(target.string(), "The processed point file cannot be put in place.",
                                           nullptr);
    }
    // The new point file has already replaced the old one at this stage, so a failure here is
    // logged and the merge goes on.
    if (!spatial.empty() && !commit(stagedSpatial))
        log("The processed spatial file could not replace " + stagedSpatial.target.string(), 1, __LINE__,
            "Yx::ProcessOnNode::importScanFromProject");

    // Declared after the file work, so that their scope covers just the changes to the tree and
    // the scan.
    SyncAll sync(false, context);
    AllocMain lock(context != nullptr, context);
    // Targets of an earlier run that the processed scan no longer has leave.
    std::vector<Object*> gone;
    for (const auto& child : scan->getChildren()) {
        if (!dynamic_cast<ScanTarget*>(child.get()))
            continue;
        const auto& kept = processed->getChildren();
        if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k->getUuid() == child->getUuid(); }))
            gone.push_back(child.get());
    }
    for (Object* child : gone)
        scan->removeChild(child);
    // Must follow the removal above. Merging moves new children out of `processed`, so a later
    // comparison would miss them there and remove them again. With old targets T1 and T2 and
    // processed ones T2 and T3, T1 leaves, T2 stays the old object and T3 moves over.
    mergeTreeDiff(RV_1_1::SmartPtr<Object>(processed.get()), RV_1_1::SmartPtr<Object>(scan.get()));
    // The scan's point file is the processed one now: what was in memory goes
    // (a change, for previews and maps) and is read from it when next needed.
    scan->setPoints(nullptr);
    scan->markPointsSaved(target);
    // The size, count and colour come from the processed scan, because the points that would tell
    // them have just been dropped from memory.
    scan->setPointInfo(processed->getGridWidth(), processed->getGridHeight(), processed->getPointCount(),
                       processed->hasColor());
    return nullptr;
}

// Returns null on success, otherwise the error. It blocks until the worker has ended, so `cancel`
// has to be triggered from elsewhere. The lock covers the preparation and the merge but not the
// worker's run.
ErrorPtr processOnNode(RV_1_1::SmartPtr<PtSetObject>& scan, bool /*force*/, const Json::Value& settings,
                       const std::shared_ptr<ICancelInfo>& cancel)
{
    static const char* const FUNCTION = "Yx::ProcessOnNode::processOnNode";
    // Taken before the wait for nodeLock, so the logged minutes include the time spent waiting for
    // other runs.
    const auto start = std::chrono::steady_clock::now();
    ModelContext* context = Models::getOrCreate()->context(Models::CURRENT);
    if (!context || !scan)
        return std::make_unique<UnexpectedError>(SITE_NO_CONTEXT);

    std::unique_lock<std::mutex> node(nodeLock);
    std::shared_ptr<ScanDataRepository> repository = context->getScanDataRepository();
    if (!repository) {
        log("Error: No repository found!", 1, __LINE__, FUNCTION);
        return std::make_unique<UnexpectedError>(SITE_NO_REPOSITORY);
    }
    const fs::path projectDirectory = repository->directory();
    if (projectDirectory.empty())
        return std::make_unique<UnexpectedError>(SITE_NO_PROJECT_DIRECTORY);

    const fs::path processingRoot = projectDirectory / Work::PROCESSING_DIR;
    const fs::path logFolder = projectDirectory / Work::LOG_FILES_DIR;
    std::string logName;
    fs::path workDirectory;
    Work::Work work;
    // Destruction runs in reverse order: the counter declared below goes first, then this guard,
    // and `node` last. After a merge the directory is therefore removed while nodeLock is still
    // held.
    WorkDirectoryGuard cleanup;
    {
        AllocMain lock(true, context);
        logName = scan->getName().stringUTF8();
        workDirectory = processingRoot / Work::componentFor(scan->getUuid(), logName);
        // Checked before anything is removed: the component is one safe name,
        // so this holds unless the project's own folders are links elsewhere.
        if (!Work::liesBelow(processingRoot, workDirectory))
            return std::make_unique<NotAllowedError>("The work directory would leave the project.", nullptr);
        {
            std::lock_guard<std::mutex> active(activeLock);
            // insert reports false when the path is already in the set, which means that a run of
            // this scan is still in progress.
            if (!activeDirectories.insert(workDirectory).second)
                return std::make_unique<NotAllowedError>("The scan is being processed already.", nullptr);
        }
        // Set only after the claim succeeded. Set earlier, a refused second run would delete the
        // directory the first one is working in.
        cleanup.directory = workDirectory;
        std::error_code ec;
        fs::remove_all(workDirectory, ec);
        fs::create_directories(workDirectory, ec);
        if (ec)
            return std::make_unique<UnexpectedError>(SITE_PREPARE_FAILED, "The work directory cannot be made.",
                                                     nullptr);
        fs::create_directories(logFolder, ec);
        work.objects = workDirectory / Work::OBJECTS_FILE;
        if (ErrorPtr error = Work::writeObject(work.objects, *scan))
            return error;
    }
    // Created once the directory and the object file are ready, so runs refused or failed before
    // this point neither count nor open a batch.
    RunCounter counter;
    log(logName + " Started processing", 5, __LINE__, FUNCTION);
    scan->unload(true); // the worker reads the point file; unsaved points are written for it below

    // Settings that are no JSON object are replaced by an empty one, so the worker is always
    // handed an object.
    work.settings = settings.isObject() ? settings : Json::Value(Json::objectValue);
    work.targetDir = workDirectory;
    std::error_code ec;
    // The worker is a process of its own and would resolve a relative path against its own current
    // directory.
    work.sourcePath = fs::absolute(scan->getPointFile(), ec);
    // Changed points are written to a file inside the work directory, which disappears with it;
    // the scan's own point file is not touched before the merge.
    if (scan->pointsModified()) {
        // The points in memory are what the user sees: the worker gets them.
        work.sourcePath = workDirectory / "Source.ply";
        std::shared_ptr<const ScanPoints> points = scan->points();
        if (!points)
            return std::make_unique<UnexpectedError>(SITE_PREPARE_FAILED);
        if (ErrorPtr error = PointFile::write(work.sourcePath, *points))
            return error;
    }
    // absolute() gives back an empty path when it fails, and the worker could not start from that.
    if (work.sourcePath.empty()) {
        log("Error: Could not create file object", 1, __LINE__, FUNCTION);
        return std::make_unique<UnexpectedError>(SITE_PREPARE_FAILED);
    }
    const fs::path workFile = workDirectory / Work::WORK_FILE;
    // Written last, since it names the object file, the settings and the source, which have to be
    // complete by then.
    if (ErrorPtr error = Work::writeWork(workFile, work))
        return error;
    // Released for the worker's run, which may take long. The directory stays reserved through
    // activeDirectories.
    node.unlock();

    const fs::path runner = NodeProcess::resolveRunner();
    // Built for the log lines only. run gets the work file as a separate argument, so spaces in
    // the path need no quoting there.
    const std::string commandLine = runner.string() + " " + workFile.string();
    const NodeProcess::Outcome outcome = NodeProcess::run(runner, {workFile.string()}, cancel);

    const fs::path errorFile = workDirectory / Work::ERROR_FILE;
    // Looked at before the outcome: an error file decides the result even when the worker exited
    // with 0 or the run was canceled, because it says more than an exit code.
    if (fs::exists(errorFile, ec)) {
        const fs::path kept = logFolder / (Work::safeName(logName) + "-error.json");
        fs::path readFrom = errorFile;
        if (Work::liesBelow(logFolder, kept)) {
            fs::rename(errorFile, kept, ec); // replaces an earlier run's file
            // After the rename the file exists only at the new path. If the rename failed, it is
            // read where the worker left it, before the guard removes it.
            if (!ec)
                readFrom = kept;
        }
        Json::Value value;
        if (!readJsonFile(readFrom, JsonFileLimits{1u << 20, 100000, 64}, value, false))
            return std::make_unique<UnexpectedError>(SITE_ERROR_FILE, "The worker's error file is no JSON.", nullptr);
        return std::make_unique<ProcessOnNodeError>(value);
    }
    // Only an exit with code 0 gets past this switch; the other outcomes return here, before
    // anything of the project has been replaced.
    switch (outcome.kind) {
    case NodeProcess::Outcome::CANCELED:
        log("Processing was gracefully cancelled. " + commandLine, 5, __LINE__, FUNCTION);
        return std::make_unique<CancellationError>();
    case NodeProcess::Outcome::START_FAILED:
        log("Error: Creating the ComputeNode process failed. " + commandLine + " (" + outcome.what + ")", 1,
            __LINE__, FUNCTION);
        return std::make_unique<UnexpectedError>(SITE_NO_WORKER, "The worker cannot be started: " + outcome.what,
                                                 nullptr);
    case NodeProcess::Outcome::SIGNALED: {
        const std::string what = NodeProcess::describeSignal(outcome.signal);
        log("Error: ComputeNode was killed by " + what + ". " + commandLine, 1, __LINE__, FUNCTION);
        return std::make_unique<UnexpectedError>(SITE_WORKER_SIGNAL, "The worker was killed by " + what + ".",
                                                 nullptr);
    }
    case NodeProcess::Outcome::EXITED:
        if (outcome.exitCode != 0) {
            log("Error: ComputeNode exited unexpectedly with code " + std::to_string(outcome.exitCode)
                    + ". See error log file. " + commandLine,
                1, __LINE__, FUNCTION);
            return std::make_unique<UnexpectedError>(
                SITE_WORKER_EXIT, "The worker exited with code " + std::to_string(outcome.exitCode) + ".", nullptr);
        }
        break;
    }

    // The merge changes project files and the tree, so it needs the lock again; the unique_lock
    // frees it on every return below.
    node.lock();
    if (ErrorPtr error = importScanFromProject(scan, workDirectory))
        return error;
    const fs::path workLog = workDirectory / Work::LOG_FILES_DIR / Work::PROCESSING_LOG;
    const fs::path keptLog = logFolder / (Work::safeName(logName) + ".txt");
    // The scan is merged by now, so a log that cannot be kept gives a message and does not fail
    // the run.
    if (fs::exists(workLog, ec) && Work::liesBelow(logFolder, keptLog) && !moveInto(workLog, keptLog))
        log("The processing log could not be kept in " + keptLog.string(), 1, __LINE__, FUNCTION);
    // Reached only after a successful merge, so a failed run does not mark the project as changed.
    context->setModified(true);
    log(formatMinutes("%s processing finished. Took %.2f minutes.", logName, minutesSince(start)), 5, __LINE__,
        FUNCTION);
    return nullptr;
}

} // namespace Yx::ProcessOnNode
