#include "Host/net/HttpClient.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace Yx {

const char* const HttpClient::GET = "GET";

namespace {

constexpr size_t kMaxBody = 32u * 1024u * 1024u;

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > kMaxBody)
        return 0; // aborts the transfer
    body->append(data, n);
    return n;
}

} // namespace

HttpClient::HttpClient(const RV_1_1::String& address) : address_(address.stringUTF8()) {}

HttpClient::~HttpClient() = default;

void HttpClient::SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs)
{
    resolveMs_ = resolveMs;
    connectMs_ = connectMs;
    sendMs_ = sendMs;
    receiveMs_ = receiveMs;
}

void HttpClient::SetAdditionalRequestHeaders(const std::map<std::string, std::string>& headers)
{
    headers_ = headers;
}

void HttpClient::SetAdditionalRequestCookies(const std::map<std::string, std::string>& cookies)
{
    cookies_ = cookies;
}

bool HttpClient::SendHttpRequest(const char* method, bool /*flag*/)
{
    globalInit();
    body_.clear();
    status_ = 0;
    error_.clear();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        error_ = "cannot create a request";
        return false;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : headers_) {
        const std::string line = name + ": " + value;
        headerList.reset(curl_slist_append(headerList.release(), line.c_str()));
    }
    std::string cookieText;
    for (const auto& [name, value] : cookies_)
        cookieText += (cookieText.empty() ? "" : "; ") + name + "=" + value;

    CURL* c = curl.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, address_.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method ? method : GET);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(resolveMs_) + connectMs_);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(resolveMs_) + connectMs_ + sendMs_ + receiveMs_);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    if (headerList)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    if (!cookieText.empty())
        curl_easy_setopt(c, CURLOPT_COOKIE, cookieText.c_str());

    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
        error_ = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        body_.clear();
        return false;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_);
    return true;
}

} // namespace Yx
