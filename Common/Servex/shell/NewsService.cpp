#include "Servex/shell/NewsService.h"

#include <set>
#include <string>

#include <json/reader.h>

#include "Host/app/AppInterface.h"
#include "Host/app/NewsAttributes.h"
#include "Host/base/Json.h"
#include "Host/base/JsonFile.h"
#include "Host/net/HttpClient.h"
#include "Reqhub/HttpError.h"
#include "Reqhub/HttpServer.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/frame/ServiceLookup.h"
#include "Servex/shell/CryptoHelper.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

const char* const NewsService::JSON_ATTR_NEWS = "News";
const char* const NewsService::JSON_ATTR_UUID = "Uuid";
const char* const NewsService::JSON_ATTR_HTML = "Html";
const char* const NewsService::JSON_ATTR_BUTTONS = "Buttons";
const char* const NewsService::JSON_ATTR_CAPTION = "Caption";
const char* const NewsService::JSON_ATTR_URL = "Url";
const char* const NewsService::JSON_ATTR_MIN_VERSION = "MinVersion";
const char* const NewsService::JSON_ATTR_MAX_VERSION = "MaxVersion";
const char* const NewsService::JSON_ATTR_PRODUCTS = "Products";
const char* const NewsService::JSON_ATTR_LANGUAGES = "Languages";
const char* const NewsService::JSON_ATTR_ENCRYPTED = "Encrypted";
const char* const NewsService::JSON_ATTR_CHANNELS = "Channels";
const RV_1_1::String NewsService::KAVEN_BETA_VERSION = L"KAVEN Beta";
const RV_1_1::String NewsService::PELLOR_BETA_VERSION = L"Pellor Modeler Beta";

namespace {

using JsonTypes::hasMember;
using JsonTypes::member;

bool hasString(const Json::Value& item, const char* key)
{
    return hasMember(item, key) && member(item, key).isString();
}

// A version text of the feed; false when it is no string or no version.
bool readVersion(const Json::Value& value, VersionNum& out)
{
    return value.isString() && out.setVersionNumbersFrom(RV_1_1::String::fromUTF8(value.asString()));
}

// A non-empty array naming `name` (case ignored) among its strings.
bool namesIgnoringCase(const Json::Value& list, const RV_1_1::String& name)
{
    if (!list.isArray() || list.empty())
        return false;
    for (const Json::Value& entry : list)
        if (entry.isString() && RV_1_1::String::fromUTF8(entry.asString()).compareIgnoreCase(name) == 0)
            return true;
    return false;
}

// The most values a feed may hold, as many as the server takes in a request
// body: parsed JSON takes far more memory than its text.
const size_t kMaxFeedValues = Reqhub::ServerOptions{}.maxJsonValues;

bool parseFeed(const std::string& text, Json::Value& root)
{
    // A value takes at least two bytes of text, so only a longer feed can
    // hold too many; they are counted on the text, before any is parsed.
    if (text.size() / 2 >= kMaxFeedValues) {
        JsonFileLimits limits;
        limits.maxValues = kMaxFeedValues;
        if (checkJsonText(text, limits, false).values > kMaxFeedValues)
            return false;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
    try {
        return reader.parse(text, root, true);
    } catch (const Json::Exception&) {
        return false; // nested too deeply
    }
#pragma GCC diagnostic pop
}

// The dismissed ids as identifiers; texts that are no id are left out.
std::set<Uuid> parseDismissed(const DismissedNews& texts)
{
    std::set<Uuid> ids;
    for (const RV_1_1::String& text : texts) {
        Uuid id;
        if (id.fromStr(text.stringUTF8()))
            ids.insert(id);
    }
    return ids;
}

void writeDismissed(AppInterface& app, DismissedNews set)
{
    if (Attribute* attribute = app.ensureAttribute(APP_ATTR_DISMISSED_NEWS))
        attribute->setValue(std::move(set));
}

} // namespace

std::unique_ptr<IError> NewsService::getAllNews(Json::Value& news)
{
    return getRelevantNewsFromServer(news);
}

std::unique_ptr<IError> NewsService::getRelevantNewsFromServer(Json::Value& news)
{
    if (auto error = getNewsFromServer(news))
        return error;
    return filterRelevantNews(news);
}

std::unique_ptr<IError> NewsService::getNotDismissedNews(Json::Value& news)
{
    if (auto error = getRelevantNewsFromServer(news))
        return error;
    return filterNotDismissedNews(news);
}

std::unique_ptr<IError> NewsService::getNewsFromServer(Json::Value& news)
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("4C0E2B57-3A55-4E1B-9B1F-7E3C6D2A9F10");
    const VersionNum* appVersion = version.getAppVersion();
    if (!appVersion)
        return makeUnexpectedError("A3D1F6C2-8E4B-4C7A-B5D9-1F2E3A4B5C61");

    const RV_1_1::String appName = app->getApplicationName();
    const RV_1_1::String locale = app->getLocale();

    RV_1_1::String baseUrl;
    {
        AllocMain lock(true, getModelContext(Models::CURRENT));
        baseUrl = readAttrValue<RV_1_1::String>(app->getAttribute(APP_ATTR_NEWS_BASE_URL));
        lock.release();
    }
    if (baseUrl.isEmpty())
        return makeUnexpectedError("E7B2C4D9-5F1A-4E8B-A6C3-2D9F0B1E7A42");

    // The base address is used as stored, whatever it already holds.
    const RV_1_1::String address = RV_1_1::String(baseUrl.wstr() + L"?application=" +
                                                  HttpHelper::urlEncode(appName).wstr() + L"&version=" +
                                                  HttpHelper::urlEncode(appVersion->getReleaseNumbers()).wstr() +
                                                  L"&language=" + HttpHelper::urlEncode(locale).wstr());
    const std::string addressText = address.stringUTF8();

    HttpClient client(address);
    client.SetTimeouts(3000, 3000, 1000, 3000);
    client.SetAdditionalRequestHeaders({});
    client.SetAdditionalRequestCookies({});
    if (!client.SendHttpRequest(HttpClient::GET, false))
        return std::make_unique<UnknownResourceError>(addressText);

    // The status code is not looked at: any reply with a feed is taken.
    Json::Value root;
    if (!parseFeed(client.GetRawResponseContent(), root))
        return std::make_unique<InvalidValueError>(addressText);
    if (!hasMember(root, JSON_ATTR_NEWS) || !JsonTypes::isArrayOrNull(member(root, JSON_ATTR_NEWS)))
        return std::make_unique<InvalidValueError>(addressText);
    const Json::Value& list = member(root, JSON_ATTR_NEWS);
    news = list.isNull() ? Json::Value(Json::arrayValue) : list;
    return nullptr;
}

std::unique_ptr<IError> NewsService::filterRelevantNews(Json::Value& news)
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("1B8E5D3F-9C2A-4F6E-8D7B-3A5C9E1F2B83");
    const VersionNum* appVersion = version.getAppVersion();
    if (!appVersion)
        return makeUnexpectedError("6F2A9C1E-4B7D-4E3A-9F5C-8B1D2E6A7C94");
    const RV_1_1::String appName = app->getApplicationName();
    const RV_1_1::String locale = app->getLocale();

    Json::Value out(Json::arrayValue);
    if (news.isArray()) {
        for (Json::Value element : news) {
            if (!hasString(element, JSON_ATTR_UUID))
                continue;
            if (hasMember(element, JSON_ATTR_ENCRYPTED)) {
                const Json::Value& cipher = member(element, JSON_ATTR_ENCRYPTED);
                if (!cipher.isString())
                    continue;
                const std::string plain = CryptoHelper::decodeJsonEntry(cipher.asString());
                if (plain.empty())
                    continue;
                const std::string outerUuid = member(element, JSON_ATTR_UUID).asString();
                Json::Value decoded;
                if (!StringToJson(plain, decoded))
                    continue;
                if (!hasString(decoded, JSON_ATTR_UUID) || member(decoded, JSON_ATTR_UUID).asString() != outerUuid)
                    continue;
                element = std::move(decoded);
            }
            addNewsIfRelevant(element, out, appName, *appVersion, locale);
        }
    }
    news = std::move(out);
    return nullptr;
}

void NewsService::addNewsIfRelevant(const Json::Value& item, Json::Value& out, const RV_1_1::String& appName,
                                    const VersionNum& appVersion, const RV_1_1::String& locale)
{
    if (!hasString(item, JSON_ATTR_UUID) || !hasString(item, JSON_ATTR_HTML))
        return;

    if (hasMember(item, JSON_ATTR_BUTTONS)) {
        const Json::Value& buttons = member(item, JSON_ATTR_BUTTONS);
        if (!JsonTypes::isArrayOrNull(buttons))
            return;
        if (buttons.isArray())
            for (const Json::Value& button : buttons)
                if (!hasString(button, JSON_ATTR_CAPTION) || !hasString(button, JSON_ATTR_URL))
                    return;
    }

    if (hasMember(item, JSON_ATTR_MIN_VERSION)) {
        VersionNum minimum;
        if (!readVersion(member(item, JSON_ATTR_MIN_VERSION), minimum) ||
            VersionNum::isVersionNumberNewer(appVersion, minimum))
            return;
    }
    if (hasMember(item, JSON_ATTR_MAX_VERSION)) {
        VersionNum maximum;
        if (!readVersion(member(item, JSON_ATTR_MAX_VERSION), maximum) ||
            VersionNum::isVersionNumberNewer(maximum, appVersion))
            return;
    }

    if (hasMember(item, JSON_ATTR_PRODUCTS) && !namesIgnoringCase(member(item, JSON_ATTR_PRODUCTS), appName))
        return;
    if (hasMember(item, JSON_ATTR_LANGUAGES) && !namesIgnoringCase(member(item, JSON_ATTR_LANGUAGES), locale))
        return;

    if (hasMember(item, JSON_ATTR_CHANNELS)) {
        const Json::Value& channels = member(item, JSON_ATTR_CHANNELS);
        if (!JsonTypes::isArrayOrNull(channels))
            return;
        if (channels.isArray())
            for (const Json::Value& channel : channels) {
                if (!channel.isString())
                    return;
                const RV_1_1::String name = RV_1_1::String::fromUTF8(channel.asString());
                if (!name.compareEquality(KAVEN_BETA_VERSION) && !name.compareEquality(PELLOR_BETA_VERSION))
                    return;
            }
    }

    out.append(item);
}

std::unique_ptr<IError> NewsService::filterNotDismissedNews(Json::Value& news)
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("C5D8E2A1-7B3F-4A9C-8E6D-4F1B2C3D5E75");

    // Read and write-back under the same locks, so that a dismissal made
    // meanwhile is never overwritten.
    AllocMainAll locks;
    locks.acquireLocks();
    const DismissedNews before = readAttrValue<DismissedNews>(app->getAttribute(APP_ATTR_DISMISSED_NEWS));
    const std::set<Uuid> dismissed = parseDismissed(before);

    // Items are matched by their parsed ids, so the feed's letter case or
    // braces do not matter.
    Json::Value out(Json::arrayValue);
    DismissedNews stillServed;
    if (news.isArray()) {
        for (const Json::Value& element : news) {
            if (!hasString(element, JSON_ATTR_UUID))
                continue;
            Uuid id;
            if (id.fromStr(member(element, JSON_ATTR_UUID).asString()) && dismissed.count(id)) {
                stillServed.insert(RV_1_1::String::fromUTF8(id.str()));
                continue;
            }
            out.append(element);
        }
    }
    const bool pruned = stillServed != before;
    writeDismissed(*app, std::move(stillServed));
    locks.releaseLocks();
    // The pruned set is what a restart finds. The listing stands even when
    // the file can't be written (the store logs that).
    if (pruned)
        app->storeSettings();

    news = std::move(out);
    return nullptr;
}

std::unique_ptr<IError> NewsService::dismissNews(const Uuid& id)
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("8A4F1C6E-2D9B-4E7A-B3C5-6E8F9A0B1C26");
    AllocMainAll locks;
    locks.acquireLocks();
    DismissedNews set = readAttrValue<DismissedNews>(app->getAttribute(APP_ATTR_DISMISSED_NEWS));
    set.insert(RV_1_1::String::fromUTF8(id.str()));
    writeDismissed(*app, std::move(set));
    locks.releaseLocks();
    // Kept in the settings file, so the item stays dismissed after a restart.
    if (!app->storeSettings())
        return std::make_unique<WriteError>("settings");
    return nullptr;
}

} // namespace Yx

namespace {

const char* const QUERY_ALL = "all";
const char* const ROUTE_UUID = "uuid";

} // namespace

namespace NewsHandler {

void get(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::INewsService>(request, "3E9B7A2C-5D1F-4C8E-A4B6-7F2D9E1C3A57");
    if (!service)
        return;
    const Reqhub::ParameterMap query = request.getQueryParameters(true);
    const auto all = query.find(QUERY_ALL);
    const bool listAll = all != query.end() && all->second == "true";

    Json::Value news;
    std::unique_ptr<Yx::IError> error = listAll ? service->getAllNews(news) : service->getNotDismissedNews(news);
    if (error) {
        if (dynamic_cast<const Yx::UnknownResourceError*>(error.get()))
            request.sendResponse(Reqhub::NotFoundError(std::move(error)));
        else
            request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, news);
}

} // namespace NewsHandler

namespace SingleNewsHandler {

void del(Yx::JsonRequestCallback& request)
{
    auto service = getServiceOrAnswer<Yx::INewsService>(request, "D2F6A9B3-1E8C-4B5D-9A7E-5C3B1F4D6E88");
    if (!service)
        return;
    const Reqhub::ParameterMap route = request.getRouteParameters();
    const auto text = route.find(ROUTE_UUID);
    if (text == route.end()) {
        request.sendResponse(Reqhub::InternalServerError(makeUnexpectedError("7C1E4B8D-6A2F-4D9E-B5A3-9E7F2C1D4B69")));
        return;
    }
    Yx::Uuid id;
    if (!id.fromStr(text->second)) {
        request.sendResponse(Reqhub::BadRequestError(makeInvalidValueError(ROUTE_UUID)));
        return;
    }
    if (std::unique_ptr<Yx::IError> error = service->dismissNews(id)) {
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
        return;
    }
    request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
}

} // namespace SingleNewsHandler
