/*
 * Turns a request for a cloud import route into one call on the ICloudImportService and sends back
 * its result. processAll looks up the service, walks the table from endings() until one entry's
 * text ends the route, and runs that entry's action. The action reads what it needs from the JSON
 * body, calls the service and fills the reply, or returns an exception. After a null result the
 * reply goes out with status 200, otherwise the exception's JSON goes out with 500. No state is
 * kept between requests: the table is constant and the import's progress lives in the service.
 */
#include "Servex/cloud/CloudImportHandler.h"

#include <functional>

#include "Servex/cloud/CloudImportService.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Servex/frame/ServiceLookup.h"

namespace Yx {

namespace {

using String = RV_1_1::String;
using S = JSONSerializer;

const char* const SITE = "5c1d9a0e-27f4-4b8e-9d63-1a4e8f2b7c90";

// These are the exact member names the actions look up in the request body, so they form a
// contract with the client. Changing a spelling here makes the lookup miss the client's field.
const String KEY_PROJECT_NAME = L"ProjectName";
const String KEY_QUICK_IMPORT = L"QuickImport";
const String KEY_FILTER_BY_CLASS = L"FilterByClass";
const String KEY_FILTER_BY_CATEGORY = L"FilterByCategory";
const String KEY_FILTER_BY_TAG = L"FilterByTag";
const String KEY_PROJECT_MANAGER_ACCESS = L"ProjectManagerAccess";
const String KEY_INCLUDE_SHARED = L"IncludeSharedObjects";
const String KEY_CATEGORIES = L"Categories";
const String KEY_TAGS = L"Tags";
const String KEY_CLASSES = L"Classes";
const String KEY_DESELECTED_CREATE = L"DeselectedObjectsToCreate";
const String KEY_DESELECTED_UPDATE = L"DeselectedObjectsToUpdate";

using Action = std::function<JsonExceptionPtr(ICloudImportService&, const Json::Value&, Json::Value&)>;
using Lists = JsonExceptionPtr (ICloudImportService::*)(std::vector<String>&, std::vector<String>&,
                                                        std::vector<String>&);

// Wraps the reader's exception as the cause, so the answer still tells which field could not be
// read.
JsonExceptionPtr badRequest(const RV_1_1::SmartPtr<ReadAttributeException>& cause)
{
    return JsonExceptionPtr(new BadRequestException(L"", L"", cause));
}

// Builds the action for an operation that yields three lists. For "tags" it calls getTags and
// writes the lists as TagsOwn, TagsShared and TagsAll. The order of the names must match the order
// of the operation's output parameters, since all three have the same type.
Action listAction(Lists operation, const wchar_t* own, const wchar_t* shared, const wchar_t* all)
{
    // The capture copies the pointers, not the characters. The names must therefore outlive the
    // table, which string literals do.
    return [=](ICloudImportService& service, const Json::Value&, Json::Value& reply) -> JsonExceptionPtr {
        std::vector<String> a, b, c;
        if (JsonExceptionPtr failed = (service.*operation)(a, b, c))
            return failed;
        // The reply is set only after the operation succeeded, so a failure leaves it untouched.
        reply = Json::Value(Json::objectValue);
        JSONWriter::write(reply, own, a);
        JSONWriter::write(reply, shared, b);
        JSONWriter::write(reply, all, c);
        return {};
    };
}

// One table row: the text a route must end with and the action run for it.
struct Ending {
    const wchar_t* text;
    Action action;
};

const std::vector<Ending>& endings()
{
    // Built once, on the first call, and only read afterwards, so concurrent requests can share
    // it. The first fitting row wins. At present no text is the tail of another; a new one that
    // is, such as "objects" beside "select-objects", would have to stand after the longer one.
    static const std::vector<Ending> table = {
        {L"start", [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.start(r); }},
        {L"login", [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.login(r); }},
        {L"projects", [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.getProjects(r); }},
        {L"is-project-manager",
         [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.getIsProjectManager(r); }},
        {L"select-project",
         [](ICloudImportService& s, const Json::Value& body, Json::Value& r) -> JsonExceptionPtr {
             // Whatever the client sends as ProjectName is passed on as the service's id
             // parameter, which becomes the cloud client's project id.
             String name;
             if (auto e = JSONReader::read(body, KEY_PROJECT_NAME, name, nullptr, false))
                 return badRequest(e);
             bool quick = false;
             JSONReader::read(body, KEY_QUICK_IMPORT, quick); // absent or unreadable: no quick import
             return s.selectProject(r, name, quick);
         }},
        {L"categories", listAction(&ICloudImportService::getCategories, L"CategoriesOwn", L"CategoriesShared",
                                   L"CategoriesAll")},
        {L"tags", listAction(&ICloudImportService::getTags, L"TagsOwn", L"TagsShared", L"TagsAll")},
        {L"classes", listAction(&ICloudImportService::getClasses, L"ClassesOwn", L"ClassesShared", L"ClassesAll")},
        {L"select-filters",
         [](ICloudImportService& s, const Json::Value& body, Json::Value& r) -> JsonExceptionPtr {
             bool byClass = false, byCategory = false, byTag = false, manager = false, shared = false;
             // One loop needs pairs of one type, so the flags are read here and the string lists
             // in a second loop below. The first read that returns an exception ends the action
             // before the service is called.
             for (auto [key, target] : {std::pair{&KEY_FILTER_BY_CLASS, &byClass},
                                        std::pair{&KEY_FILTER_BY_CATEGORY, &byCategory},
                                        std::pair{&KEY_FILTER_BY_TAG, &byTag},
                                        std::pair{&KEY_PROJECT_MANAGER_ACCESS, &manager},
                                        std::pair{&KEY_INCLUDE_SHARED, &shared}})
                 if (auto e = JSONReader::read(body, *key, *target))
                     return badRequest(e);
             std::vector<String> categories, tags, classes;
             for (auto [key, target] : {std::pair{&KEY_CATEGORIES, &categories}, std::pair{&KEY_TAGS, &tags},
                                        std::pair{&KEY_CLASSES, &classes}})
                 if (auto e = JSONReader::read(body, *key, *target))
                     return badRequest(e);
             // The argument order differs from the reading order: shared and manager come before
             // the three filter flags, and classes before categories and tags. The compiler can't
             // catch a swap among arguments of equal type.
             return s.selectFilters(r, shared, manager, byClass, byCategory, byTag, classes, categories, tags);
         }},
        {L"objects-to-create",
         [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.getObjectsToCreate(r); }},
        {L"objects-to-update",
         [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.getObjectsToUpdate(r); }},
        {L"select-objects",
         [](ICloudImportService& s, const Json::Value& body, Json::Value& r) -> JsonExceptionPtr {
             std::vector<Uuid> create, update;
             if (auto e = JSONReader::read(body, KEY_DESELECTED_CREATE, create))
                 return badRequest(e);
             if (auto e = JSONReader::read(body, KEY_DESELECTED_UPDATE, update))
                 return badRequest(e);
             // Both lists name objects the user deselected, so two empty lists leave nothing out.
             return s.selectObjects(r, create, update);
         }},
        {L"created-objects",
         [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.getCreatedObjects(r); }},
        {L"updated-objects",
         [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.getUpdatedObjects(r); }},
        {L"import-errors",
         [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.getImportErrors(r); }},
        {L"import-failures",
         [](ICloudImportService& s, const Json::Value&, Json::Value& r) { return s.getImportFailures(r); }},
        {L"locate",
         [](ICloudImportService& s, const Json::Value& body, Json::Value&) -> JsonExceptionPtr {
             // The object id is this action's only input. On success nothing is written to the
             // reply, so the client gets the empty object made in processAll.
             Uuid id;
             if (auto e = JSONReader::read(body, S::ATTR_UUID, id, nullptr, false))
                 return e;
             return s.locateObject(id);
         }},
        {L"save-report", [](ICloudImportService& s, const Json::Value&, Json::Value&) { return s.saveReport(); }},
    };
    return table;
}

bool endsWith(const std::wstring& text, const std::wstring& ending)
{
    // The size test must come first: without it the subtraction would wrap around for a route
    // shorter than the ending. For "/tessel/import/tags" (19 characters) and "tags" (4) the
    // comparison starts at position 15.
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

} // namespace

void CloudImportHandler::processAll(JsonRequestCallback& callback, const Json::Value& body)
{
    auto service = getServiceOrAnswer<ICloudImportService>(callback, SITE);
    // Without a service this returns at once and sends no response of its own.
    if (!service)
        return;
    const String route = String::fromUTF8(callback.getRoute());
    Json::Value reply(Json::objectValue);
    JsonExceptionPtr exception;
    bool matched = false;
    for (const auto& ending : endings()) {
        if (endsWith(route.wstr(), ending.text)) {
            exception = ending.action(*service, body, reply);
            matched = true;
            break;
        }
    }
    // A route that fits no row is answered with 200 and an empty object, without calling the
    // service.
    if (!matched) {
        callback.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
        return;
    }
    // An exception wins over the reply: anything an action already wrote there is dropped. The
    // status is the same for every exception, so only the JSON tells a bad body from a failed
    // operation.
    if (exception) {
        callback.sendResponse(Reqhub::StatusCode::InternalServerError, exception->toJson(true));
        return;
    }
    callback.sendResponse(Reqhub::StatusCode::OK, reply);
}

} // namespace Yx
