#pragma once

#include <memory>

#include <json/value.h>

#include "Host/base/String.h"
#include "Host/base/Uuid.h"
#include "Host/base/VersionNum.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// The news feed of the running application: fetched for its name, version
// and language, filtered to the items relevant here, with enciphered items
// decoded and the user's dismissals remembered.
class INewsService : public IStatelessService {
public:
    ~INewsService() override = default;
    // The relevant items.
    virtual std::unique_ptr<IError> getAllNews(Json::Value& news) = 0;
    // The relevant items the user has not dismissed; dismissals of items no
    // longer served are forgotten.
    virtual std::unique_ptr<IError> getNotDismissedNews(Json::Value& news) = 0;
    virtual std::unique_ptr<IError> dismissNews(const Uuid& id) = 0;
};

class NewsService : public INewsService {
public:
    NewsService() = default;
    NewsService(const NewsService&) = default;
    NewsService(NewsService&&) = default;
    NewsService& operator=(const NewsService&) = default;
    NewsService& operator=(NewsService&&) = default;
    ~NewsService() override = default;

    std::unique_ptr<IError> getAllNews(Json::Value& news) override;
    std::unique_ptr<IError> getNotDismissedNews(Json::Value& news) override;
    std::unique_ptr<IError> dismissNews(const Uuid& id) override;

private:
    std::unique_ptr<IError> getNewsFromServer(Json::Value& news);
    std::unique_ptr<IError> getRelevantNewsFromServer(Json::Value& news);
    std::unique_ptr<IError> filterRelevantNews(Json::Value& news);
    std::unique_ptr<IError> filterNotDismissedNews(Json::Value& news);
    void addNewsIfRelevant(const Json::Value& item, Json::Value& out, const RV_1_1::String& appName,
                           const VersionNum& appVersion, const RV_1_1::String& locale);

    static const char* const JSON_ATTR_NEWS;
    static const char* const JSON_ATTR_UUID;
    static const char* const JSON_ATTR_HTML;
    static const char* const JSON_ATTR_BUTTONS;
    static const char* const JSON_ATTR_CAPTION;
    static const char* const JSON_ATTR_URL;
    static const char* const JSON_ATTR_MIN_VERSION;
    static const char* const JSON_ATTR_MAX_VERSION;
    static const char* const JSON_ATTR_PRODUCTS;
    static const char* const JSON_ATTR_LANGUAGES;
    static const char* const JSON_ATTR_ENCRYPTED;
    static const char* const JSON_ATTR_CHANNELS;
    static const RV_1_1::String KAVEN_BETA_VERSION;
    static const RV_1_1::String PELLOR_BETA_VERSION;
};

} // namespace Yx

// GET /kv/v1/news.
namespace NewsHandler {
void get(Yx::JsonRequestCallback& request);
}

// DELETE /kv/v1/news/{uuid}.
namespace SingleNewsHandler {
void del(Yx::JsonRequestCallback& request);
}
