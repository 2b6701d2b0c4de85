// The cloud import's life cycle: construction, the state machine and the
// allowed states, start, end, login and the two failure routines.

#include "Servex/cloud/CloudImportService.h"

#include "Host/project/ScanDataRepository.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

using String = RV_1_1::String;

// Drives the import through a table of named states and transitions, from Void to the created
// report, and owns the data that every step shares. An operation checks the current state, does
// its work and then moves on with a transition, whose reply carries the new state. Starting first
// clears everything a previous run left, and ending returns to Void. A failure either leaves the
// state alone, so the step can be repeated, or ends the whole import. The service lock guards the
// shared data and is taken again by nested calls.
const String CloudImportService::STATE_VOID = L"Void";
const String CloudImportService::STATE_STARTED = L"Started";
// The state texts are sent to callers in the State reply, so this value, which has a prefix the
// others lack, is part of the interface.
const String CloudImportService::STATE_LOGGED_IN = L"Tessel.LoggedIn";
const String CloudImportService::STATE_PROJECT_SELECTED = L"ProjectSelected";
const String CloudImportService::STATE_FILTERS_SELECTED = L"FiltersSelected";
const String CloudImportService::STATE_OBJECTS_SELECTED = L"ObjectsSelected";
const String CloudImportService::STATE_WORKSPACE_UPDATED = L"WorkspaceUpdated";
const String CloudImportService::STATE_REPORT_CREATED = L"ReportCreated";

// These names are the inner keys of the table built in the constructor. A refused transition also
// hands its name to the exception.
const String CloudImportService::TRANSITION_START = L"start";
const String CloudImportService::TRANSITION_LOG_IN = L"log-in";
const String CloudImportService::TRANSITION_SELECT_PROJECT = L"select-project";
const String CloudImportService::TRANSITION_SELECT_FILTERS = L"select-filters";
const String CloudImportService::TRANSITION_SELECT_OBJECTS = L"select-objects";
const String CloudImportService::TRANSITION_UPDATE_WORKSPACE = L"update-workspace";
const String CloudImportService::TRANSITION_CREATE_REPORT = L"create-report";

const String CloudImportService::ATTR_STATE = L"State";
const String CloudImportService::ATTR_IS_PROJECT_MANAGER = L"IsProjectManager";
const String CloudImportService::ATTR_CUSTOM_RECOMMENDED = L"CustomRecommended";
// buildChangeValue() writes under these two keys and onlyTrivialChanges() reads them back.
const String CloudImportService::ATTR_BEFORE = L"Before";
const String CloudImportService::ATTR_AFTER = L"After";
const String CloudImportService::ATTR_KAVEN_NAME = L"KavenName";
const String CloudImportService::ATTR_TESSEL_NAME = L"TesselName";

// Top-level keys of the report that saveReport() writes. Changing one changes the file format.
const String CloudImportService::REPORT_UPDATED = L"Updated";
const String CloudImportService::REPORT_CREATED = L"Created";
const String CloudImportService::REPORT_ERRORS = L"Errors";
const String CloudImportService::REPORT_FAILURES = L"Failures";
const String CloudImportService::REPORT_DOMAIN = L"TesselDomain";
const String CloudImportService::REPORT_USER = L"TesselUserName";
const String CloudImportService::REPORT_PROJECT_ID = L"TesselProjectId";
const String CloudImportService::REPORT_LOCAL_UUID = L"LocalProjectUuid";
const String CloudImportService::REPORT_LOCAL_NAME = L"LocalProjectName";
const String CloudImportService::REPORT_APP_NAME = L"AppName";
const String CloudImportService::REPORT_APP_VERSION = L"AppVersion";
const String CloudImportService::REPORT_DATE = L"Date";

namespace {

const String LOG_FOLDER = L"KAVEN_Logs_Tessel_Cloud_Import";
const String LOG_TITLE = L"Tessel import";

} // namespace

CloudImportService::CloudImportService() : lock(4000)
{
    CloudImportParts parts = makeCloudImportParts();
    logger = parts.logger;
    cloud = parts.cloud;
    // The containers start as an empty array or object and not as null, so a reply taken before
    // anything was added already has the right JSON type. init() restores the same shapes.
    ownClasses = sharedClasses = allClasses = Json::Value(Json::arrayValue);
    objectsToCreateReport = objectsToUpdateReport = Json::Value(Json::objectValue);
    createdObjectsReport = updatedObjectsReport = Json::Value(Json::objectValue);
    cloud->setLogger(logger);
    registerAttributes();

    // Each row maps a state and a transition name to the next state. There is one way forward from
    // each state up to the created report. start() resets to Void before its transition, so it
    // succeeds even in Started, which has no start entry.
    FiniteStateMachine::Table table;
    table[STATE_VOID][TRANSITION_START] = STATE_STARTED;
    table[STATE_STARTED][TRANSITION_LOG_IN] = STATE_LOGGED_IN;
    table[STATE_LOGGED_IN][TRANSITION_SELECT_PROJECT] = STATE_PROJECT_SELECTED;
    table[STATE_LOGGED_IN][TRANSITION_START] = STATE_STARTED;
    table[STATE_PROJECT_SELECTED][TRANSITION_SELECT_FILTERS] = STATE_FILTERS_SELECTED;
    table[STATE_PROJECT_SELECTED][TRANSITION_START] = STATE_STARTED;
    table[STATE_FILTERS_SELECTED][TRANSITION_SELECT_OBJECTS] = STATE_OBJECTS_SELECTED;
    table[STATE_FILTERS_SELECTED][TRANSITION_START] = STATE_STARTED;
    table[STATE_OBJECTS_SELECTED][TRANSITION_UPDATE_WORKSPACE] = STATE_WORKSPACE_UPDATED;
    table[STATE_OBJECTS_SELECTED][TRANSITION_START] = STATE_STARTED;
    table[STATE_WORKSPACE_UPDATED][TRANSITION_CREATE_REPORT] = STATE_REPORT_CREATED;
    table[STATE_WORKSPACE_UPDATED][TRANSITION_START] = STATE_STARTED;
    table[STATE_REPORT_CREATED][TRANSITION_START] = STATE_STARTED;
    stateMachine = new FiniteStateMachine(std::move(table), STATE_VOID);

    // Each list is the one before it without its earliest state: 7, 6, 5 and 4 states. They let an
    // operation run at its step and at any later one. A new state has to be added to the table and
    // to the lists it belongs to.
    startedStates = {STATE_STARTED,          STATE_LOGGED_IN,         STATE_PROJECT_SELECTED, STATE_FILTERS_SELECTED,
                     STATE_OBJECTS_SELECTED, STATE_WORKSPACE_UPDATED, STATE_REPORT_CREATED};
    loggedInStates = {STATE_LOGGED_IN,        STATE_PROJECT_SELECTED,  STATE_FILTERS_SELECTED,
                      STATE_OBJECTS_SELECTED, STATE_WORKSPACE_UPDATED, STATE_REPORT_CREATED};
    projectSelectedStates = {STATE_PROJECT_SELECTED, STATE_FILTERS_SELECTED, STATE_OBJECTS_SELECTED,
                             STATE_WORKSPACE_UPDATED, STATE_REPORT_CREATED};
    filtersSelectedStates = {STATE_FILTERS_SELECTED, STATE_OBJECTS_SELECTED, STATE_WORKSPACE_UPDATED,
                             STATE_REPORT_CREATED};
}

// Ends the import while the lock, logger and cloud members still exist. Inside a destructor the
// virtual call resolves to this class's own end(), not to an override in a derived class.
CloudImportService::~CloudImportService()
{
    Json::Value discarded(Json::objectValue);
    end(discarded);
}

// Null before a successful start and again after the end. The pointer comes from the models and is
// not owned here.
ModelContext* CloudImportService::importContext() const
{
    return modelContext;
}

JsonExceptionPtr CloudImportService::checkState(const String& operation, const std::vector<String>& allowed)
{
    if (stateMachine->isInState(allowed))
        return {};
    // A refusal is logged and carries the current state, but changes nothing, so the caller can go
    // on with a permitted operation.
    JsonExceptionPtr refused(new MethodNotAllowedException(operation, stateMachine->getState()));
    logger->logException(operation, refused, L"");
    return refused;
}

JsonExceptionPtr CloudImportService::transition(const String& operation, const String& name, Json::Value& reply)
{
    // The exception is built before abort() runs, so it names the state that refused the
    // transition and not the Void that follows. The reply is left untouched in this case.
    if (!stateMachine->changeState(name))
        return abort(operation, JsonExceptionPtr(new StateChangeException(name, stateMachine->getState())));
    reply = Json::Value(Json::objectValue);
    reply[ATTR_STATE.stringUTF8()] = stateMachine->getState().stringUTF8();
    return {};
}

// Drops the data of the previous run and returns to Void. Both start() and end() rely on it, and a
// new member that belongs to one import needs its reset here.
void CloudImportService::init()
{
    CriticalSectionGuard guard(lock);
    modelContext = nullptr;
    repository.reset();
    localProjectName = String();
    localProjectUuid = Uuid();
    projectId = String();
    ownClassNames.clear();
    sharedClassNames.clear();
    allClassNames.clear();
    allClassRoutes.clear();
    ownClasses = sharedClasses = allClasses = Json::Value(Json::arrayValue);
    workspaceObjects.clear();
    workspaceJson.clear();
    importedObjects.clear();
    objectsToUpdate.clear();
    changes.clear();
    objectsToCreate.clear();
    objectsToCreateReport = objectsToUpdateReport = Json::Value(Json::objectValue);
    importErrors.clear();
    importFailures.clear();
    createdObjects.clear();
    createdObjectsReport = updatedObjectsReport = Json::Value(Json::objectValue);
    // end() closes the log before calling this, so a log still open here means that start() was
    // called during a running import. It is closed with a warning.
    if (logger->isLogging())
        logger->endLog(L"WARNING: endLog called from CloudImportService::init!");
    cloud->init();
    // The state is set directly because no row of the table leads back to Void.
    stateMachine->setState(STATE_VOID);
}

JsonExceptionPtr CloudImportService::start(Json::Value& reply)
{
    init();
    CriticalSectionGuard guard(lock);
    Models* models = getModels();
    modelContext = models ? models->context(Models::CURRENT) : nullptr;
    repository = modelContext ? modelContext->getScanDataRepository() : nullptr;
    // Without an open project and its directory there is nothing to import into. The members are
    // emptied again and the state stays Void, with no log begun.
    if (!modelContext || !repository || !repository->getDirectory()) {
        modelContext = nullptr;
        repository.reset();
        return JsonExceptionPtr(new LegacyException(3, L"", L""));
    }
    localProjectName = ScanDataRepository::getProjectName(*repository->getDirectory());
    localProjectUuid = repository->getId();
    // The log begins only after the project name is known, since it is started with that name, and
    // before the transition, so that a refusal there can be logged.
    logger->startLog(localProjectName, LOG_FOLDER, LOG_TITLE);
    return transition(L"Import service # Start", TRANSITION_START, reply);
}

void CloudImportService::end(Json::Value& reply)
{
    {
        // The log is closed here under its normal title. Left to init(), it would end with the
        // warning text.
        CriticalSectionGuard guard(lock);
        if (logger->isLogging())
            logger->endLog(LOG_TITLE);
    }
    init();
    CriticalSectionGuard guard(lock);
    reply = Json::Value(Json::objectValue);
    reply[ATTR_STATE.stringUTF8()] = stateMachine->getState().stringUTF8();
}

void CloudImportService::end()
{
    Json::Value discarded(Json::objectValue);
    end(discarded);
}

bool CloudImportService::isStarted() const
{
    // The service lock keeps a start or end on another thread from changing
    // the state while it is read.
    CriticalSectionGuard guard(const_cast<CriticalSection&>(lock));
    // True in every state except Void.
    return stateMachine->isInState(startedStates);
}

JsonExceptionPtr CloudImportService::login(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Login";
    logger->logOperation(operation);
    // Allowed in Started only, so a second login needs a new start.
    if (JsonExceptionPtr refused = checkState(operation, {STATE_STARTED}))
        return refused;
    // Without a login service there is no session to take over: the import
    // stays where it is.
    if (!cloud->takeSessionFromLoginService())
        return error(operation, JsonExceptionPtr(new LegacyException(3, L"No login service to take the session from.",
                                                                     L"")));
    return transition(operation, TRANSITION_LOG_IN, reply);
}

// Ends the whole import because of the failure: the exception is marked, logged, and returned
// after the reset. Logging has to come before end(), which closes the log. Callers may already
// hold the lock, which end() takes again.
JsonExceptionPtr CloudImportService::abort(const String& operation, JsonExceptionPtr exception)
{
    exception->setAbort(true);
    logger->logException(operation, exception, L"");
    Json::Value discarded(Json::objectValue);
    end(discarded);
    return exception;
}

// The mild counterpart of abort(): it logs and returns the exception but keeps state and data, so
// the same step can be tried again.
JsonExceptionPtr CloudImportService::error(const String& operation, JsonExceptionPtr exception)
{
    logger->logException(operation, exception, L"");
    return exception;
}

} // namespace Yx
