// The cloud import's projects and filters: the usable cloud projects with
// the recommended one marked, the project-manager flag, the choice of a
// cloud project (with its classes, and the quick import), the categories,
// tags and classes, and the filter selection that fetches the cloud objects.

#include <filesystem>
#include <optional>

#include "Host/project/ScanDataRepository.h"
#include "Host/cloud/Logger.h"
#include "Servex/cloud/CloudImportService.h"
#include "Servex/cloud/RecommendedProject.h"

namespace Yx {

using String = RV_1_1::String;
using S = JSONSerializer;

namespace {

String readText(const Json::Value& json, const String& key)
{
    // The reader's exception is dropped on purpose of the filter below: one project with an
    // unreadable field must not fail the whole list.
    String out;
    JSONReader::read(json, key, out, nullptr, false);
    return out;
}

} // namespace

// Lists the cloud projects worth offering, each with a flag telling whether it suits the local
// project. The service lock is held during the cloud call too, so other operations that take it
// wait until the cloud has answered.
JsonExceptionPtr CloudImportService::getProjects(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get projects";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, loggedInStates))
        return refused;
    Json::Value projects(Json::arrayValue);
    if (JsonExceptionPtr failed = cloud->getProjects(projects))
        return failed;
    // This turns the reply into an array, which the indexing in the loop below depends on.
    usableProjects(reply, projects);
    for (Json::ArrayIndex i = 0; i < reply.size(); ++i)
        reply[i][ATTR_CUSTOM_RECOMMENDED.stringUTF8()] =
            isRecommendedProject(reply[i], localProjectUuid, localProjectName, repository, logger.get());
    return {};
}

void CloudImportService::usableProjects(Json::Value& out, const Json::Value& projects)
{
    // The output is reset before the check, so a cloud answer that isn't an array gives an empty
    // list rather than an error.
    out = Json::Value(Json::arrayValue);
    if (!projects.isArray())
        return;
    for (const auto& project : projects) {
        const String upload = readText(project, S::ATTR_UPLOAD_STATE);
        const String state = readText(project, S::ATTR_STATE);
        // One matching condition is enough: a published project is kept whatever its upload state,
        // and one whose upload is processing or completed is kept whatever its state. The rest are
        // left out without a message.
        if (upload == S::KEYWORD_PROCESSING || upload == S::KEYWORD_COMPLETED || state == S::KEYWORD_PUBLISHED)
            out.append(project);
    }
}

bool CloudImportService::isRecommendedProject(const Json::Value& project, const Uuid& localId,
                                              const String& localName,
                                              const std::shared_ptr<ScanDataRepository>& repository,
                                              CloudImportLog* logger)
{
    // The namespace must be written out. Inside the class the plain name would find only the
    // member overloads, which hide the free function that does the comparison. Without a logger an
    // empty host logger is passed on.
    return Yx::isRecommendedProject(project, localId, localName, repository,
                                    logger ? logger->hostLogger() : RV_1_1::SmartPtr<Logger>());
}

// Short form that compares against the local project of the current import. It reads the service's
// fields without taking the lock itself.
bool CloudImportService::isRecommendedProject(const Json::Value& project)
{
    return isRecommendedProject(project, localProjectUuid, localProjectName, repository, logger.get());
}

JsonExceptionPtr CloudImportService::getIsProjectManager(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get project manager status";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, loggedInStates))
        return refused;
    // The reply is replaced only once the state check has passed, so a refusal leaves it as it
    // was.
    reply = Json::Value(Json::objectValue);
    reply[ATTR_IS_PROJECT_MANAGER.stringUTF8()] = cloud->getIsProjectManager();
    return {};
}

// Chooses the cloud project and loads its classes. With quickImport it then runs the filter and
// object selection itself, with everything included, so that one request takes the place of three.
JsonExceptionPtr CloudImportService::selectProject(Json::Value& reply, const String& id, bool quickImport)
{
    // The guard is optional so that it can be given up before the quick import and taken again
    // afterwards.
    std::optional<CriticalSectionGuard> guard(std::in_place, lock);
    const String operation = L"Import service # Select project";
    logger->logOperation(operation);
    // Stricter than listing the projects, which accepts any of loggedInStates: here it must be
    // exactly STATE_LOGGED_IN.
    if (JsonExceptionPtr refused = checkState(operation, {STATE_LOGGED_IN}))
        return refused;
    projectId = id;
    // The client must know the project before determineClasses runs, because the calls that fetch
    // the classes don't name one.
    cloud->setProjectId(projectId);
    if (JsonExceptionPtr failed = determineClasses()) {
        // The host shows no modal message on a request thread: the words it
        // would show go to the log and into the answer, with the cause.
        const String caption = L"Something went wrong!";
        const String text = String(L"Could not load list with object types from Tessel.\n")
            + L"You probably tried to connect to an older Tessel server that does not yet support exporting to KAVEN!";
        JsonExceptionPtr answer(new JSONException(caption, text, failed));
        logger->logException(operation, answer, text);
        return answer;
    }
    // Comes after the classes are loaded, so a project whose classes can't be read never counts as
    // selected.
    if (JsonExceptionPtr refused = transition(operation, TRANSITION_SELECT_PROJECT, reply))
        return refused;
    if (!quickImport)
        return {};
    // selectFilters takes the model lock before the service lock. Calling it with the service lock
    // still held would reverse that order and could deadlock with a thread that takes them the
    // usual way.
    guard.reset();
    Json::Value scratch(Json::objectValue);
    // The two true values include shared objects and ask for project manager access. The three
    // false ones switch off the class, category and tag filters, so the empty lists restrict
    // nothing.
    if (JsonExceptionPtr failed = selectFilters(scratch, true, true, false, false, false, {}, {}, {}))
        return failed->isAbort() ? failed : abort(operation, failed);
    scratch = Json::Value(Json::objectValue);
    // Empty lists mean that no object is deselected.
    if (JsonExceptionPtr failed = selectObjects(scratch, {}, {}))
        return failed->isAbort() ? failed : abort(operation, failed);
    guard.emplace(lock);
    // Replaces the state written by the first transition with the one reached after the quick
    // import. The lock was free in between, so this is the state at this moment.
    reply = Json::Value(Json::objectValue);
    reply[ATTR_STATE.stringUTF8()] = stateMachine->getState().stringUTF8();
    return {};
}

// Loads the own, shared and all classes of the chosen project and derives the name and route lists
// that getClasses and retrieveObjects use. It takes no lock; selectProject calls it with the
// service lock held.
JsonExceptionPtr CloudImportService::determineClasses()
{
    const String operation = L"Import service # Determine classes";
    logger->logOperation(operation);
    // The two flags are shared and all: false/false gives the own classes, true/false the shared
    // ones and true/true all of them.
    for (auto [target, shared, all] : {std::tuple{&ownClasses, false, false}, std::tuple{&sharedClasses, true, false},
                                       std::tuple{&allClasses, true, true}}) {
        *target = Json::Value(Json::arrayValue);
        if (JsonExceptionPtr failed = cloud->getClasses(*target, shared, all))
            return error(operation, failed);
    }
    // Cleared only after all three fetches succeeded, so a failed fetch leaves the earlier names
    // and routes in place. A failure while reading the entries below leaves the lists partly
    // filled.
    ownClassNames.clear();
    sharedClassNames.clear();
    allClassNames.clear();
    allClassRoutes.clear();
    for (auto [source, names] : {std::pair{&ownClasses, &ownClassNames}, std::pair{&sharedClasses, &sharedClassNames}}) {
        for (const auto& entry : *source) {
            String name;
            if (auto e = JSONReader::read(entry, S::ATTR_CLASS_NAME, name, nullptr, false))
                return e;
            names->push_back(name);
        }
    }
    for (const auto& entry : allClasses) {
        String name, route;
        if (auto e = JSONReader::read(entry, S::ATTR_CLASS_NAME, name, nullptr, false))
            return e;
        allClassNames.push_back(name);
        if (auto e = JSONReader::read(entry, S::ATTR_ROUTE, route, nullptr, false)) {
            // Names and routes belong together by index. If the third entry has a name but no
            // route, its name is taken back, leaving two of each instead of three names and two
            // routes.
            allClassNames.pop_back();
            return e;
        }
        allClassRoutes.push_back(route);
    }
    return {};
}

JsonExceptionPtr CloudImportService::getCategories(std::vector<String>& own, std::vector<String>& shared,
                                                   std::vector<String>& all)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get categories";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, projectSelectedStates))
        return refused;
    // Uses the same flag pairs as determineClasses. If a later call fails, the lists fetched
    // before it stay filled, so the caller must not use them after an error.
    for (auto [list, s, a] : {std::tuple{&own, false, false}, std::tuple{&shared, true, false},
                              std::tuple{&all, true, true}})
        if (JsonExceptionPtr failed = cloud->getCategories(*list, s, a))
            return error(operation, failed);
    return {};
}

JsonExceptionPtr CloudImportService::getTags(std::vector<String>& own, std::vector<String>& shared,
                                             std::vector<String>& all)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get tags";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, projectSelectedStates))
        return refused;
    for (auto [list, s, a] : {std::tuple{&own, false, false}, std::tuple{&shared, true, false},
                              std::tuple{&all, true, true}})
        if (JsonExceptionPtr failed = cloud->getTags(*list, s, a))
            return error(operation, failed);
    // Each list gets one empty entry in front, even when the cloud returned no tags: two tags give
    // three entries. This comes after all the fetches, so a failed call adds none.
    for (auto* list : {&own, &shared, &all})
        list->insert(list->begin(), String());
    return {};
}

JsonExceptionPtr CloudImportService::getClasses(std::vector<String>& own, std::vector<String>& shared,
                                                std::vector<String>& all)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get classes";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, projectSelectedStates))
        return refused;
    // Works from the names determineClasses stored and makes no cloud call. The two classes left
    // out can't be filtered away: retrieveObjects fetches them whatever the user picks. Names are
    // appended, so the caller should pass empty lists.
    for (auto [from, to] : {std::pair{&ownClassNames, &own}, std::pair{&sharedClassNames, &shared},
                            std::pair{&allClassNames, &all}})
        for (const auto& name : *from)
            if (name != S::CLASS_OBJECT && name != S::CLASS_TRANSFORM)
                to->push_back(name);
    return {};
}

// Fetches the cloud objects that pass the filters, compares them with the workspace and prepares
// the reports of what would change.
JsonExceptionPtr CloudImportService::selectFilters(Json::Value& reply, bool includeShared, bool projectManagerAccess,
                                                   bool filterByClass, bool filterByCategory, bool filterByTag,
                                                   const std::vector<String>& classes,
                                                   const std::vector<String>& categories,
                                                   const std::vector<String>& tags)
{
    // The model lock first, then the service lock: the order the abort path
    // takes them in, and a start or end on another thread can no longer
    // clear the lists this walks.
    ModelContext* context = nullptr;
    {
        // Finding the model to lock needs the service lock, but that one must come second. So the
        // context is read under a brief lock, which is released before the model lock is taken,
        // and checked again once both are held.
        CriticalSectionGuard peek(lock);
        context = importContext();
    }
    AllocMain model(context != nullptr, context);
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Select filters";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, projectSelectedStates))
        return refused;
    if (importContext() != context) // a new import began meanwhile
        return abort(operation, JsonExceptionPtr(new StateChangeException(TRANSITION_SELECT_FILTERS, L"")));
    std::vector<Json::Value> objects;
    // A failed fetch goes through error(), while the failures after it go through abort(). The
    // quick import in selectProject handles both by testing isAbort().
    if (JsonExceptionPtr failed = retrieveObjects(objects, includeShared, projectManagerAccess, filterByClass,
                                                  filterByCategory, filterByTag, classes, categories, tags))
        return error(operation, failed);
    if (auto failed = parseImport(objects))
        return abort(operation, failed);
    if (auto failed = parseWorkspace())
        return abort(operation, failed);
    // Reached only when both the cloud objects and the workspace were parsed. The transition comes
    // last, so the state moves on only once changes and reports are ready.
    collectProspectChanges();
    createProspectReports();
    return transition(operation, TRANSITION_SELECT_FILTERS, reply);
}

// Adds one JSON array per fetched class, not one entry per object, so an entry may be an empty
// array. Classes are filtered here, while categories and tags are passed to the cloud client to
// filter by. After a failure the arrays of earlier classes remain in the output.
JsonExceptionPtr CloudImportService::retrieveObjects(std::vector<Json::Value>& objects, bool includeShared,
                                                     bool projectManagerAccess, bool filterByClass,
                                                     bool filterByCategory, bool filterByTag,
                                                     const std::vector<String>& classes,
                                                     const std::vector<String>& categories,
                                                     const std::vector<String>& tags)
{
    logger->logOperation(L"Import service # Retrieve objects");
    // Checking both sizes keeps the index valid even if the two lists should differ in length.
    for (size_t i = 0; i < allClassNames.size() && i < allClassRoutes.size(); ++i) {
        const String& name = allClassNames[i];
        // CLASS_OBJECT and CLASS_TRANSFORM pass the filter unasked. With the classes CLASS_OBJECT,
        // "A" and "B" and only "A" wanted, "B" is skipped and two arrays result. A class filter
        // with an empty list leaves just those two classes.
        if (filterByClass && name != S::CLASS_OBJECT && name != S::CLASS_TRANSFORM) {
            bool wanted = false;
            for (const auto& c : classes)
                wanted = wanted || c == name;
            if (!wanted)
                continue;
        }
        Json::Value arr(Json::arrayValue);
        if (JsonExceptionPtr failed = cloud->getObjectsOfClass(arr, allClassRoutes[i], includeShared,
                                                               projectManagerAccess, filterByCategory, filterByTag,
                                                               categories, tags))
            return failed;
        objects.push_back(std::move(arr));
    }
    return {};
}

} // namespace Yx
