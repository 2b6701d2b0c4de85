// The cloud import's reports: what would be created and updated, what was,
// the errors and failures, the report file, and the cloud's web page of an
// imported object.

#include <arpa/inet.h>

#include <cctype>
#include <ctime>
#include <cwctype>
#include <fstream>

#include "Host/app/AppInterface.h"
#include "Host/base/Json.h"
#include "Host/base/ShellOpen.h"
#include "Host/base/VersionNum.h"
#include "Host/ui/Dialogs.h"
#include "Reqhub/HttpHelper.h"
#include "Servex/cloud/CloudImportService.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

using String = RV_1_1::String;
using S = JSONSerializer;

namespace {

// Builds the import's reports as JSON grouped by class name and then by object identifier, hands
// them out, saves them, and opens an imported object's page. The prospective pair comes from the
// pending maps, the retrospective pair from the objects as they stand after the workspace update,
// and both use the same before/after comparison. The getters copy what was stored after checking
// the state machine, so a report is refused until its step is done. Saving joins four getters into
// one document while already holding the service lock that they take again, so that lock must be
// re-enterable by its own thread.
std::string idText(const Uuid& id)
{
    return id.str();
}

String today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own structure, so a conversion on another thread cannot
    // overwrite the result, as it could with localtime's shared buffer.
    localtime_r(&now, &local);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets: 124 and 0 print as 2024
    // and 01. The remainder keeps the year to four digits.
    std::snprintf(text, sizeof text, "%.4d-%.2d-%.2d", (local.tm_year + 1900) % 10000, local.tm_mon + 1,
                  local.tm_mday);
    return String::fromUTF8(text);
}

// Whether the address root may be opened in a browser: https, or http on a
// loopback address (a local cloud service).
bool isOpenableRoot(const std::string& root)
{
    if (root.rfind("https://", 0) == 0)
        return root.size() > 8;
    if (root.rfind("http://", 0) != 0)
        return false;
    std::string rest = root.substr(7);
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    // A bracketed IPv6 literal contains colons itself, so it has to be handled before the port is
    // cut off at the first colon below.
    if (!host.empty() && host.front() == '[') {
        // Without a closing bracket, find() gives npos, adding 1 wraps to 0, and the host becomes
        // empty, so the comparison fails and the root is refused.
        host = host.substr(0, host.find(']') + 1);
        return host == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    in_addr address{};
    if (host == "localhost")
        return true;
    // inet_pton returns 1 only for a complete dotted IPv4 address. ntohl puts the first octet into
    // the top byte, so the shift by 24 leaves that octet, and the whole 127 block counts as
    // loopback.
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace

// Both kinds of report compare through here, so a change to these arguments alters what is shown
// before the import as well as after it, and also what onlyTrivialChanges() finds under Before and
// After.
void CloudImportService::buildChangeValue(Json::Value& out, const Json::Value& first, const Json::Value& second) const
{
    S::buildChangeValue(out, first, second, ATTR_BEFORE, ATTR_AFTER, false, true,
                        {S::ATTR_CHILDREN, S::ATTR_MODIFICATION_TIME});
}

// A change is trivial when every attribute under Before is null and its After value is merely
// empty or a default. For example, a revision going from null to 1 is trivial, from null to 2 it
// is not. The export version is ignored whatever its values, and attributes found only under After
// are not examined.
bool CloudImportService::onlyTrivialChanges(const Json::Value& change) const
{
    const Json::Value& before = change[ATTR_BEFORE.stringUTF8()];
    const Json::Value& after = change[ATTR_AFTER.stringUTF8()];
    if (!before.isObject())
        return true;
    for (const auto& key : before.getMemberNames()) {
        const String name = String::fromUTF8(key);
        if (name == S::ATTR_EXPORT_VERSION)
            continue;
        // An attribute that already had a value has really been replaced or removed, so this one
        // is enough to decide.
        if (!before[key].isNull())
            return false;
        // A key missing under After is read as null, which the test below accepts as trivial.
        const Json::Value value = after.isObject() && after.isMember(key) ? after[key] : Json::Value();
        // The isConvertibleTo tests must stay in front of asBool and asDouble, which throw on a
        // value of an unsuitable type, such as an object.
        const bool trivial = (value.isString() && value.asString().empty())
            || ((value.isArray() || value.isObject()) && value.empty()) || value.isNull()
            || (name == S::ATTR_READ_PUBLIC && value.isConvertibleTo(Json::booleanValue) && value.asBool())
            || (name == S::ATTR_REVISION && value.isConvertibleTo(Json::intValue) && value.asDouble() == 1)
            || (name == S::ATTR_WRITE_PUBLIC && value.isConvertibleTo(Json::booleanValue) && !value.asBool());
        if (!trivial)
            return false;
    }
    return true;
}

bool CloudImportService::checkIfUpdated(const Json::Value& change) const
{
    return !change.empty() && !onlyTrivialChanges(change);
}

void CloudImportService::createProspectReports()
{
    logger->logOperation(L"Import service # Create prospective reports");
    for (const auto& [id, cloudJson] : objectsToCreate) {
        String cls;
        JSONReader::read(cloudJson, S::ATTR_CLASS, cls, nullptr, false);
        // Transforms are left out of the report only. They stay in objectsToCreate and so remain
        // pending.
        if (cls != S::CLASS_TRANSFORM)
            objectsToCreateReport[cls.stringUTF8()][idText(id)] = cloudJson;
    }
    for (const auto& [id, entry] : objectsToUpdate) {
        const String cls = S::getJSONClassName(*entry.first);
        Json::Value change;
        buildChangeValue(change, workspaceJson[id], entry.second);
        // The copy is taken before the two names are added, so changes holds the bare comparison
        // while the report entry carries the names as well. The entry itself can then be moved
        // into the report.
        changes[id] = change;
        String tesselName;
        JSONReader::read(entry.second, S::ATTR_DISPLAY_NAME, tesselName, nullptr, false);
        change[ATTR_KAVEN_NAME.stringUTF8()] = entry.first->getName().stringUTF8();
        change[ATTR_TESSEL_NAME.stringUTF8()] = tesselName.stringUTF8();
        objectsToUpdateReport[cls.stringUTF8()][idText(id)] = std::move(change);
    }
}

// Compares each updated object, exported afresh, with its JSON in workspaceJson, and exports each
// created object as it now is. It takes no lock itself, unlike the getters below.
JsonExceptionPtr CloudImportService::createRetrospectiveReports()
{
    const String operation = L"Import service # Create retrospective report";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, {STATE_WORKSPACE_UPDATED}))
        return refused;
    for (const auto& [id, entry] : objectsToUpdate) {
        const Json::Value& before = workspaceJson[id];
        Json::Value after(Json::objectValue);
        // An object that cannot be exported is logged and left out, so one failure does not cost
        // the user the rest of the report. The created objects below are treated the same way.
        if (auto e = JSONWriter::exportWithoutChildrenTo(after, entry.first.get())) {
            logger->logException(operation, e, L"");
            continue;
        }
        Json::Value change;
        buildChangeValue(change, before, after);
        // Objects selected for update whose export shows no real difference are not reported as
        // updated.
        if (!checkIfUpdated(change))
            continue;
        String tesselName;
        JSONReader::read(before, S::ATTR_DISPLAY_NAME, tesselName, nullptr, false);
        change[ATTR_KAVEN_NAME.stringUTF8()] = entry.first->getName().stringUTF8();
        change[ATTR_TESSEL_NAME.stringUTF8()] = tesselName.stringUTF8();
        updatedObjectsReport[S::getJSONClassName(*entry.first).stringUTF8()][idText(id)] = std::move(change);
    }
    for (const auto& [id, object] : createdObjects) {
        Json::Value json(Json::objectValue);
        if (auto e = JSONWriter::exportWithoutChildrenTo(json, object.get())) {
            logger->logException(operation, e, L"");
            continue;
        }
        createdObjectsReport[S::getJSONClassName(*object).stringUTF8()][idText(id)] = std::move(json);
    }
    Json::Value discarded(Json::objectValue);
    // The transition comes last because the getters for the results demand the state it leads to.
    // If it is refused, transition() aborts the import, and the reports just built are cleared
    // with it.
    return transition(operation, TRANSITION_CREATE_REPORT, discarded);
}

// Stays available from the filter selection to the end of the import, since filtersSelectedStates
// includes the later states too. The reply is a copy, so the caller may change it freely.
JsonExceptionPtr CloudImportService::getObjectsToCreate(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get objects to create";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, filtersSelectedStates))
        return refused;
    reply = objectsToCreateReport;
    return {};
}

JsonExceptionPtr CloudImportService::getObjectsToUpdate(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get objects to update";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, filtersSelectedStates))
        return refused;
    reply = objectsToUpdateReport;
    return {};
}

// The result getters accept only the final state, in contrast to the prospective ones. An import
// that created nothing answers an empty JSON object, not null.
JsonExceptionPtr CloudImportService::getCreatedObjects(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get created objects";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, {STATE_REPORT_CREATED}))
        return refused;
    reply = createdObjectsReport;
    return {};
}

JsonExceptionPtr CloudImportService::getUpdatedObjects(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get updated objects";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, {STATE_REPORT_CREATED}))
        return refused;
    reply = updatedObjectsReport;
    return {};
}

JsonExceptionPtr CloudImportService::getImportErrors(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get import errors";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, {STATE_REPORT_CREATED}))
        return refused;
    reply = Json::Value(Json::objectValue);
    for (const auto& [id, list] : importErrors) {
        Json::Value entries(Json::arrayValue);
        // Null entries are skipped, but the identifier is still listed: an object with only null
        // entries appears with an empty array.
        for (const auto& e : list)
            if (e)
                entries.append(e->toJson(true));
        reply[idText(id)] = std::move(entries);
    }
    return {};
}

JsonExceptionPtr CloudImportService::getImportFailures(Json::Value& reply)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # Get import failures";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, {STATE_REPORT_CREATED}))
        return refused;
    reply = Json::Value(Json::objectValue);
    // There is at most one failure for each object, so the value is the exception's JSON itself
    // and not an array as for the errors. Null failures leave no key behind.
    for (const auto& [id, failure] : importFailures)
        if (failure)
            reply[idText(id)] = failure->toJson(true);
    return {};
}

String CloudImportService::defaultReportName(const String& projectId, const String& date)
{
    // The project identifier comes from the cloud: no separator of it may
    // turn the suggested name into a path.
    std::wstring id = projectId.wstr();
    std::erase_if(id, [](wchar_t c) { return c == L'/' || c == L'\\' || c == 0; });
    // This test must follow the removal of separators, because "./" only becomes "." through it. A
    // cleared identifier leaves two hyphens in a row in the name.
    if (id == L"." || id == L"..")
        id.clear();
    return String(L"tsl-import-report-") + String(id) + L"-" + date;
}

// Collects the whole report first and asks for a file name afterwards, so a failing getter is
// answered before any dialog appears. Failures go through error(), which leaves the state alone,
// so saving can be tried again.
JsonExceptionPtr CloudImportService::saveReport()
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # save report";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, {STATE_REPORT_CREATED}))
        return refused;
    Json::Value report(Json::objectValue);
    // The getter writes straight into the member that operator[] creates in the report.
    if (JsonExceptionPtr e = getUpdatedObjects(report[REPORT_UPDATED.stringUTF8()]))
        return error(operation, e);
    if (JsonExceptionPtr e = getCreatedObjects(report[REPORT_CREATED.stringUTF8()]))
        return error(operation, e);
    if (JsonExceptionPtr e = getImportErrors(report[REPORT_ERRORS.stringUTF8()]))
        return error(operation, e);
    if (JsonExceptionPtr e = getImportFailures(report[REPORT_FAILURES.stringUTF8()]))
        return error(operation, e);
    const String date = today();
    report[REPORT_DOMAIN.stringUTF8()] = cloud->getUrlRoot().stringUTF8();
    report[REPORT_USER.stringUTF8()] = cloud->getUsername().stringUTF8();
    report[REPORT_PROJECT_ID.stringUTF8()] = projectId.stringUTF8();
    JSONWriter::write(report, REPORT_LOCAL_UUID, localProjectUuid);
    report[REPORT_LOCAL_NAME.stringUTF8()] = localProjectName.stringUTF8();
    AppInterface* app = getModels()->appInterface();
    // The application and its version may each be absent. The key is still written, with an empty
    // text.
    report[REPORT_APP_NAME.stringUTF8()] = app ? app->getApplicationName().stringUTF8() : std::string();
    const VersionNum* appVersion = version.getAppVersion();
    report[REPORT_APP_VERSION.stringUTF8()] = appVersion ? appVersion->getReleaseNumbers().stringUTF8() : "";
    report[REPORT_DATE.stringUTF8()] = date.stringUTF8();

    DlgFilename dialog(false, false);
    dialog.setFileName(defaultReportName(projectId, date));
    dialog.setFileTypes(std::vector<String>{L"Text (*.txt)\n*.txt", L"JSON (*.json)\n*.json"});
    dialog.setDefaultExtension(L"txt");
    // Cancelling the dialog is no error: it answers null just as a successful save does, and no
    // file is touched.
    if (!dialog.show())
        return {};
    const String path = dialog.getResult();
    if (path.isEmpty())
        return error(operation, JsonExceptionPtr(new LegacyException(3, L"Empty file name supplied!", L"")));
    // An existing file is truncated at this point, so its old content is gone even if the write
    // below fails. Binary mode keeps line ends as the JSON writer made them.
    std::ofstream out(path.stringUTF8(), std::ios::binary | std::ios::trunc);
    if (!out)
        return error(operation, JsonExceptionPtr(new LegacyException(15, L"Could not write report file!", L"")));
    const std::string text = JsonToStyledString(report);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // The stream state is noted after the flush, when buffered bytes have been handed on, and
    // checked again after close(), which can fail on its own.
    const bool written = static_cast<bool>(out);
    out.close();
    // A full disk or a failing device shows here: the file is then not the
    // report, and the caller must know.
    if (!written || out.fail())
        return error(operation, JsonExceptionPtr(new LegacyException(15, L"Could not write report file!", L"")));
    return {};
}

// Cuts in front of each ASCII capital except at position 0, so no part is empty. "ClippingBox" is
// cut at index 8 into "Clipping" and "Box". Neighbouring capitals each start a part: "ABCd" gives
// "A", "B" and "Cd".
std::vector<String> CloudImportService::splitAtCapitalLetters(const String& text)
{
    std::vector<String> parts;
    const std::wstring& w = text.wstr();
    if (w.empty())
        return parts;
    size_t begin = 0;
    for (size_t i = 1; i < w.size(); ++i)
        if (w[i] >= L'A' && w[i] <= L'Z') {
            parts.emplace_back(w.substr(begin, i - begin));
            begin = i;
        }
    parts.emplace_back(w.substr(begin));
    return parts;
}

String CloudImportService::modelClassNameToRouteClassName(const String& name)
{
    std::wstring out;
    for (const auto& part : splitAtCapitalLetters(name)) {
        // Since no part is empty, out is empty only before the first one, and no leading hyphen
        // arises.
        if (!out.empty())
            out += L'-';
        for (wchar_t c : part.wstr())
            out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return String(out);
}

std::string CloudImportService::locateAddress(const String& urlRoot, const String& className, const Uuid& id,
                                              const String& projectId)
{
    const std::string root = urlRoot.stringUTF8();
    if (!isOpenableRoot(root))
        return {};
    using Reqhub::HttpHelper;
    // The values are encoded one by one because the query uses "&", "," and ":" as its own
    // separators. Encoding the finished text would destroy those as well.
    return root + "?v=op&t=p:default,c:object,m:t&op=op1&op1=t:"
        + HttpHelper::urlEncode(modelClassNameToRouteClassName(className).stringUTF8())
        + ",u:" + HttpHelper::urlEncode(id.str()) + "&p=" + HttpHelper::urlEncode(projectId.stringUTF8());
}

JsonExceptionPtr CloudImportService::locateObject(const Uuid& id)
{
    CriticalSectionGuard guard(lock);
    const String operation = L"Import service # locate object";
    logger->logOperation(operation);
    if (JsonExceptionPtr refused = checkState(operation, filtersSelectedStates))
        return refused;
    // Only objects fetched for this import can be located. Their cloud JSON supplies the class
    // name that the address needs.
    auto found = importedObjects.find(id);
    if (found == importedObjects.end()) {
        JsonExceptionPtr missing(new LegacyException(3, L"Object with given UUID not found!", L""));
        logger->logException(operation, missing, L"");
        return missing;
    }
    String cls;
    if (auto e = JSONReader::read(found->second, S::ATTR_CLASS, cls, nullptr, false)) {
        logger->logException(operation, e, L"");
        return e;
    }
    const std::string address = locateAddress(cloud->getUrlRoot(), cls, id, projectId);
    if (address.empty()) {
        JsonExceptionPtr refused(new LegacyException(3, L"The cloud address is no https address.", L""));
        logger->logException(operation, refused, L"");
        return refused;
    }
    // Started with an argument vector, never through a shell; its result is
    // not the import's business.
    std::string why;
    shellOpenAddress(address, why);
    return {};
}

} // namespace Yx
