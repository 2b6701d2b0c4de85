#pragma once

// The cloud import: imports the objects of one cloud project into the open
// project step by step (start, log in, choose a project, filters, objects,
// report), recorded by a string-keyed state machine. Operations answer null
// or the host's JSON exception.

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Host/base/CriticalSection.h"
#include "Host/base/FiniteStateMachine.h"
#include "Host/cloud/JSONSerializer.h"
#include "Host/model/Models.h"
#include "Servex/cloud/CloudImportCloud.h"
#include "Zeduvo/IService.h"

namespace Yx {

class ScanDataRepository;

class ICloudImportService : public IStatefulService {
public:
    using String = RV_1_1::String;
    ICloudImportService() = default;
    ICloudImportService(const ICloudImportService&) = default;
    ICloudImportService(ICloudImportService&&) = default;
    ICloudImportService& operator=(const ICloudImportService&) = default;
    ICloudImportService& operator=(ICloudImportService&&) = default;
    virtual ~ICloudImportService() = default;

    virtual JsonExceptionPtr start(Json::Value& reply) = 0;
    virtual void end() = 0;
    virtual void end(Json::Value& reply) = 0;
    virtual bool isStarted() const = 0;
    virtual JsonExceptionPtr login(Json::Value& reply) = 0;
    virtual JsonExceptionPtr getProjects(Json::Value& reply) = 0;
    virtual JsonExceptionPtr getIsProjectManager(Json::Value& reply) = 0;
    virtual JsonExceptionPtr selectProject(Json::Value& reply, const String& projectId, bool quickImport) = 0;
    virtual JsonExceptionPtr getTags(std::vector<String>& own, std::vector<String>& shared,
                                     std::vector<String>& all) = 0;
    virtual JsonExceptionPtr getCategories(std::vector<String>& own, std::vector<String>& shared,
                                           std::vector<String>& all) = 0;
    virtual JsonExceptionPtr getClasses(std::vector<String>& own, std::vector<String>& shared,
                                        std::vector<String>& all) = 0;
    virtual JsonExceptionPtr selectFilters(Json::Value& reply, bool includeShared, bool projectManagerAccess,
                                           bool filterByClass, bool filterByCategory, bool filterByTag,
                                           const std::vector<String>& classes, const std::vector<String>& categories,
                                           const std::vector<String>& tags) = 0;
    virtual JsonExceptionPtr getObjectsToCreate(Json::Value& reply) = 0;
    virtual JsonExceptionPtr getObjectsToUpdate(Json::Value& reply) = 0;
    virtual JsonExceptionPtr selectObjects(Json::Value& reply, const std::vector<Uuid>& deselectedToCreate,
                                           const std::vector<Uuid>& deselectedToUpdate) = 0;
    virtual JsonExceptionPtr getCreatedObjects(Json::Value& reply) = 0;
    virtual JsonExceptionPtr getUpdatedObjects(Json::Value& reply) = 0;
    virtual JsonExceptionPtr getImportErrors(Json::Value& reply) = 0;
    virtual JsonExceptionPtr getImportFailures(Json::Value& reply) = 0;
    virtual JsonExceptionPtr locateObject(const Uuid& id) = 0;
    virtual JsonExceptionPtr saveReport() = 0;
};

class CloudImportService : public ICloudImportService {
public:
    // States.
    static const String STATE_VOID, STATE_STARTED, STATE_LOGGED_IN, STATE_PROJECT_SELECTED, STATE_FILTERS_SELECTED,
        STATE_REPORT_CREATED;
    // Reply keys.
    static const String ATTR_STATE, ATTR_IS_PROJECT_MANAGER, ATTR_CUSTOM_RECOMMENDED, ATTR_BEFORE, ATTR_AFTER,
        ATTR_KAVEN_NAME, ATTR_TESSEL_NAME;

    CloudImportService();
    ~CloudImportService() override;

    JsonExceptionPtr start(Json::Value& reply) override;
    void end() override;
    void end(Json::Value& reply) override;
    bool isStarted() const override;
    JsonExceptionPtr login(Json::Value& reply) override;
    JsonExceptionPtr getProjects(Json::Value& reply) override;
    JsonExceptionPtr getIsProjectManager(Json::Value& reply) override;
    JsonExceptionPtr selectProject(Json::Value& reply, const String& projectId, bool quickImport) override;
    JsonExceptionPtr getTags(std::vector<String>& own, std::vector<String>& shared,
                             std::vector<String>& all) override;
    JsonExceptionPtr getCategories(std::vector<String>& own, std::vector<String>& shared,
                                   std::vector<String>& all) override;
    JsonExceptionPtr getClasses(std::vector<String>& own, std::vector<String>& shared,
                                std::vector<String>& all) override;
    JsonExceptionPtr selectFilters(Json::Value& reply, bool includeShared, bool projectManagerAccess,
                                   bool filterByClass, bool filterByCategory, bool filterByTag,
                                   const std::vector<String>& classes, const std::vector<String>& categories,
                                   const std::vector<String>& tags) override;
    JsonExceptionPtr getObjectsToCreate(Json::Value& reply) override;
    JsonExceptionPtr getObjectsToUpdate(Json::Value& reply) override;
    JsonExceptionPtr selectObjects(Json::Value& reply, const std::vector<Uuid>& deselectedToCreate,
                                   const std::vector<Uuid>& deselectedToUpdate) override;
    JsonExceptionPtr getCreatedObjects(Json::Value& reply) override;
    JsonExceptionPtr getUpdatedObjects(Json::Value& reply) override;
    JsonExceptionPtr getImportErrors(Json::Value& reply) override;
    JsonExceptionPtr getImportFailures(Json::Value& reply) override;
    JsonExceptionPtr locateObject(const Uuid& id) override;
    JsonExceptionPtr saveReport() override;

    // Whether the cloud project is the one the local project was uploaded
    // to: same identifier, same display name, or the export identifier of
    // the repository's marker file ("project-last-upload.json", else
    // "project.json" in <project>/Cloud/). Read failures are logged (when a
    // logger is given) and answer false.
    static bool isRecommendedProject(const Json::Value& project, const Uuid& localId, const String& localName,
                                     const std::shared_ptr<ScanDataRepository>& repository, CloudImportLog* logger);
    bool isRecommendedProject(const Json::Value& project);
    // ClippingBox gives clipping-box.
    static String modelClassNameToRouteClassName(const String& name);
    static std::vector<String> splitAtCapitalLetters(const String& text);
    // The object a cloud transform becomes: a visible clipping-box
    // container ("MultipleClippingBox" in its name), a transform marked as
    // clipping-box folder (a clipping box among the pending objects below
    // it, or "ClippingBox" in its name), or a plain transform.
    static RV_1_1::SmartPtr<Object> tryCreateClippingBoxFolder(const Uuid& id, const Json::Value& cloud,
                                                              const std::map<Uuid, Json::Value>& pending);
    // The same, told whether a clipping box lies below it.
    static RV_1_1::SmartPtr<Object> makeTransform(const Uuid& id, const Json::Value& cloud, bool boxBelow);
    // The locate address of a cloud object: percent-encoded class route,
    // identifier and project; empty when the address root is no https
    // address (or http on a loopback address).
    static std::string locateAddress(const String& urlRoot, const String& className, const Uuid& id,
                                     const String& projectId);
    // The report file name suggested for a project and date, with path
    // separators taken out.
    static String defaultReportName(const String& projectId, const String& date);

protected:
    static const String STATE_OBJECTS_SELECTED, STATE_WORKSPACE_UPDATED;
    static const String TRANSITION_START, TRANSITION_LOG_IN, TRANSITION_SELECT_PROJECT, TRANSITION_SELECT_FILTERS,
        TRANSITION_SELECT_OBJECTS, TRANSITION_UPDATE_WORKSPACE, TRANSITION_CREATE_REPORT;
    static const String REPORT_UPDATED, REPORT_CREATED, REPORT_ERRORS, REPORT_FAILURES, REPORT_DOMAIN, REPORT_USER,
        REPORT_PROJECT_ID, REPORT_LOCAL_UUID, REPORT_LOCAL_NAME, REPORT_APP_NAME, REPORT_APP_VERSION, REPORT_DATE;

    void init();
    JsonExceptionPtr abort(const String& operation, JsonExceptionPtr exception);
    JsonExceptionPtr error(const String& operation, JsonExceptionPtr exception);
    // The state check of the common frame: null when allowed, else the logged refusal.
    JsonExceptionPtr checkState(const String& operation, const std::vector<String>& allowed);
    // Moves along the transition and writes {"State"} into the reply, or aborts.
    JsonExceptionPtr transition(const String& operation, const String& name, Json::Value& reply);

    JsonExceptionPtr determineClasses();
    JsonExceptionPtr retrieveObjects(std::vector<Json::Value>& objects, bool includeShared, bool projectManagerAccess,
                                     bool filterByClass, bool filterByCategory, bool filterByTag,
                                     const std::vector<String>& classes, const std::vector<String>& categories,
                                     const std::vector<String>& tags);
    void usableProjects(Json::Value& out, const Json::Value& projects);

    RV_1_1::SmartPtr<ReadAttributeException> parseImport(std::vector<Json::Value>& objects);
    RV_1_1::SmartPtr<WriteObjectException> parseWorkspace();
    void collectProspectChanges();
    JsonExceptionPtr applyChanges();
    bool createObject(std::map<Uuid, Json::Value>& pending, std::map<Uuid, Json::Value>::iterator& position);
    void updateObject(const Json::Value& cloudJson, const RV_1_1::SmartPtr<Object>& object);
    void registerAttributes();
    bool hasErrors(const Object& object) const;
    bool hasErrors() const;

    void buildChangeValue(Json::Value& out, const Json::Value& first, const Json::Value& second) const;
    bool onlyTrivialChanges(const Json::Value& change) const;
    bool checkIfUpdated(const Json::Value& change) const;
    void createProspectReports();
    JsonExceptionPtr createRetrospectiveReports();

    ModelContext* importContext() const;

    CriticalSection lock;
    RV_1_1::SmartPtr<FiniteStateMachine> stateMachine;
    RV_1_1::SmartPtr<CloudImportLog> logger;
    RV_1_1::SmartPtr<CloudImportDownloader> cloud;
    std::vector<String> startedStates, loggedInStates, projectSelectedStates, filtersSelectedStates;
    ClassAttributes classAttributes;

    ModelContext* modelContext = nullptr;
    std::shared_ptr<ScanDataRepository> repository;
    String localProjectName;
    Uuid localProjectUuid;
    String projectId;
    std::vector<String> ownClassNames, sharedClassNames, allClassNames;
    Json::Value ownClasses, sharedClasses, allClasses;
    std::vector<String> allClassRoutes;
    std::map<Uuid, RV_1_1::SmartPtr<Object>> workspaceObjects;
    std::map<Uuid, Json::Value> workspaceJson;
    std::map<Uuid, Json::Value> importedObjects;
    std::map<Uuid, Json::Value> changes;
    std::map<Uuid, std::pair<RV_1_1::SmartPtr<Object>, Json::Value>> objectsToUpdate;
    std::map<Uuid, Json::Value> objectsToCreate;
    Json::Value objectsToCreateReport, objectsToUpdateReport;
    ImportErrors importErrors;
    std::map<Uuid, JsonExceptionPtr> importFailures;
    std::map<Uuid, RV_1_1::SmartPtr<Object>> createdObjects;
    Json::Value createdObjectsReport, updatedObjectsReport;
    // While changes are applied: the pending objects with a clipping box below them.
    std::set<Uuid> clippingBoxParents;
};

} // namespace Yx
