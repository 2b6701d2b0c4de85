/*
 * Checks a JSON request to render HTML or a web page, runs the converter and maps its result to a
 * status. The handler goes through the input, the output file and the settings in that order and
 * stops at the first problem with a 400, so the service is looked up only for a well-formed
 * request. The service itself adds the check of the output path's suffix and chooses the converter
 * call. A successful conversion is answered with an empty JSON object.
 */
#include "Servex/shell/HtmlToPdfService.h"

#include <optional>
#include <string>

#include "Reqhub/HttpError.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/ServiceLookup.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

// The suffix comparison is exact, so "report.pdf" passes and "report.PDF" is refused before the
// converter is created.
std::unique_ptr<IError> HtmlToPdfService::htmlToPdf(RV_1_1::String input, RV_1_1::String outputFile,
                                                    HtmlToPdf::PdfSettings settings, bool inputIsHtml)
{
    // A path shorter than the suffix cannot end in it and is refused alike.
    static const std::wstring suffix = L".pdf";
    const std::wstring& path = outputFile.wstr();
    // The length must be tested first: for "pdf" the start position 3 - 4 would wrap around to a
    // huge unsigned number and compare would throw. For "a.pdf" the comparison starts at 5 - 4 =
    // 1.
    if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return makeInvalidValueError(outputFile.stringUTF8());

    HtmlToPdf converter;
    // The flag decides whether the input is taken as the HTML text itself or as the URL of a page.
    return inputIsHtml ? converter.toPdfByString(input, outputFile, settings)
                       : converter.toPdfByURL(input, outputFile, settings);
}

} // namespace Yx

namespace {

const char* const KEY_INPUT_STRING = "InputString";
const char* const KEY_INPUT_URL = "InputUrl";
const char* const KEY_OUTPUT_FILE = "OutputFile";
const char* const KEY_PDF_SETTINGS = "PdfSettings";

using Yx::JsonTypes::hasMember;
using Yx::JsonTypes::member;

// Takes ownership of the error and sends it as the body of a 400.
void sendBadRequest(Yx::JsonRequestCallback& request, std::unique_ptr<Yx::IError> error)
{
    request.sendResponse(Reqhub::BadRequestError(std::move(error)));
}

// Takes the settings keys that are present, in their fixed order; the name
// of the first key of the wrong type, or nothing.
std::optional<const char*> readSettings(const Json::Value& json, Yx::HtmlToPdf::PdfSettings& s)
{
    // These small records pair a JSON key with the address of the field it sets, so that keys of
    // one type share a loop. The pointers lead into the caller's settings, which are changed
    // directly.
    struct Flag {
        const char* key;
        bool* field;
    };
    struct Text {
        const char* key;
        RV_1_1::String* field;
    };
    struct Integer {
        const char* key;
        int32_t* field;
    };
    for (const Flag& f : {Flag{"BackgroundEnabled", &s.backgroundEnabled}, Flag{"HeaderFooterEnabled", &s.headerFooterEnabled}}) {
        // An absent key leaves the start value in place.
        if (!hasMember(json, f.key))
            continue;
        // Stops at the first wrong type. Fields of earlier keys have been changed by then, so the
        // caller must not use the settings after a key name is returned.
        if (!member(json, f.key).isBool())
            return f.key;
        *f.field = member(json, f.key).asBool();
    }
    for (const Text& t : {Text{"HeaderFooterTitle", &s.headerFooterTitle}, Text{"HeaderFooterUrl", &s.headerFooterUrl}}) {
        if (!hasMember(json, t.key))
            continue;
        if (!member(json, t.key).isString())
            return t.key;
        *t.field = RV_1_1::String::fromUTF8(member(json, t.key).asString());
    }
    if (hasMember(json, "Landscape")) {
        if (!member(json, "Landscape").isBool())
            return "Landscape";
        s.landscape = member(json, "Landscape").asBool();
    }
    for (const Integer& i : {Integer{"MarginBottom", &s.marginBottom}, Integer{"MarginLeft", &s.marginLeft},
                             Integer{"MarginRight", &s.marginRight}, Integer{"MarginTop", &s.marginTop},
                             Integer{"PageHeight", &s.pageHeight}, Integer{"PageWidth", &s.pageWidth}}) {
        if (!hasMember(json, i.key))
            continue;
        // Integers only (25.0 is refused), and only those a 32-bit field holds.
        const Json::Value& value = member(json, i.key);
        // Converted into a local first, so a refused number leaves the field untouched. 3000000000
        // is an integer but exceeds the 32-bit maximum of 2147483647, and its key is returned.
        int converted = 0;
        if (!Yx::JsonTypes::isIntegerTyped(value) || !Yx::JsonTypes::toInt32(value, converted))
            return i.key;
        *i.field = converted;
    }
    return std::nullopt;
}

} // namespace

namespace HtmlToPdfHandler {

// Exactly one of the two input keys must be present. Presence is what counts here, and the type is
// checked afterwards.
void post(Yx::JsonRequestCallback& request, const Json::Value& body)
{
    // A body that is not an object has none of the keys.
    const bool hasString = hasMember(body, KEY_INPUT_STRING);
    const bool hasUrl = hasMember(body, KEY_INPUT_URL);
    // With neither key, the error names InputString although InputUrl would do as well.
    if (!hasString && !hasUrl) {
        sendBadRequest(request, makeMissingElementError(KEY_INPUT_STRING));
        return;
    }
    // Two inputs are refused even if one of them is null or of the wrong type, because no rule
    // says which would win.
    if (hasString && hasUrl) {
        sendBadRequest(request, makeNotAllowedError());
        return;
    }
    const char* inputKey = hasString ? KEY_INPUT_STRING : KEY_INPUT_URL;
    const Json::Value& inputValue = member(body, inputKey);
    if (!inputValue.isString()) {
        sendBadRequest(request, makeInvalidValueError(inputKey));
        return;
    }
    const RV_1_1::String input = RV_1_1::String::fromUTF8(inputValue.asString());

    // An absent output file and one that is not a string give different errors, but both are a
    // 400.
    if (!hasMember(body, KEY_OUTPUT_FILE)) {
        sendBadRequest(request, makeMissingElementError(KEY_OUTPUT_FILE));
        return;
    }
    const Json::Value& outputValue = member(body, KEY_OUTPUT_FILE);
    if (!outputValue.isString()) {
        sendBadRequest(request, makeInvalidValueError(KEY_OUTPUT_FILE));
        return;
    }
    const RV_1_1::String outputFile = RV_1_1::String::fromUTF8(outputValue.asString());

    // The start values; the host record's defaults are the same.
    Yx::HtmlToPdf::PdfSettings settings;
    settings.backgroundEnabled = true;
    settings.headerFooterEnabled = false;
    settings.headerFooterTitle = L" ";
    settings.headerFooterUrl = L" ";
    settings.landscape = false;
    // A request that sets only MarginTop to 10 therefore keeps 25 for the other three margins.
    settings.marginBottom = settings.marginLeft = settings.marginRight = settings.marginTop = 25;
    settings.pageHeight = settings.pageWidth = 0;
    if (hasMember(body, KEY_PDF_SETTINGS)) {
        const Json::Value& json = member(body, KEY_PDF_SETTINGS);
        // An explicit null is accepted and has no keys to read, so it acts like an absent
        // PdfSettings.
        if (!Yx::JsonTypes::isObjectOrNull(json)) {
            sendBadRequest(request, makeInvalidValueError(KEY_PDF_SETTINGS));
            return;
        }
        // The value is the offending key itself, for example "PageWidth", which the 400 then
        // names.
        if (std::optional<const char*> wrong = readSettings(json, settings)) {
            sendBadRequest(request, makeInvalidValueError(*wrong));
            return;
        }
    }

    auto service = getServiceOrAnswer<Yx::IHtmlToPdfService>(request, "F1A3C5E7-2B4D-4F6A-8C9E-0D2B4F6A8C13");
    if (!service)
        return;
    // At this point exactly one input key was present, so hasString alone tells which kind of
    // input this is.
    std::unique_ptr<Yx::IError> error = service->htmlToPdf(input, outputFile, settings, hasString);
    if (!error) {
        request.sendResponse(Reqhub::StatusCode::OK, Json::Value(Json::objectValue));
        return;
    }
    // The type is examined through a plain pointer before ownership of the error moves into the
    // reply.
    const Yx::IError* e = error.get();
    // Read, write and value errors are put down to the input or the path the client sent and give
    // 400; the refused suffix comes back this way too. Other errors give 500.
    if (dynamic_cast<const Yx::WriteError*>(e) || dynamic_cast<const Yx::ReadError*>(e) ||
        dynamic_cast<const Yx::InvalidValueError*>(e))
        sendBadRequest(request, std::move(error));
    else
        request.sendResponse(Reqhub::InternalServerError(std::move(error)));
}

} // namespace HtmlToPdfHandler
