#pragma once

#include <memory>

#include <json/value.h>

#include "Host/base/String.h"
#include "Host/engines/HtmlToPdf.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// Renders an HTML text or a web page into a PDF file.
class IHtmlToPdfService : public IStatelessService {
public:
    ~IHtmlToPdfService() override = default;
    // Refuses an output path that does not end in ".pdf" (InvalidValueError
    // with the path); otherwise the converter's result.
    virtual std::unique_ptr<IError> htmlToPdf(RV_1_1::String input, RV_1_1::String outputFile,
                                              HtmlToPdf::PdfSettings settings, bool inputIsHtml) = 0;
};

class HtmlToPdfService : public IHtmlToPdfService {
public:
    HtmlToPdfService() = default;
    HtmlToPdfService(const HtmlToPdfService&) = default;
    HtmlToPdfService(HtmlToPdfService&&) = default;
    HtmlToPdfService& operator=(const HtmlToPdfService&) = default;
    HtmlToPdfService& operator=(HtmlToPdfService&&) = default;
    ~HtmlToPdfService() override = default;

    std::unique_ptr<IError> htmlToPdf(RV_1_1::String input, RV_1_1::String outputFile,
                                      HtmlToPdf::PdfSettings settings, bool inputIsHtml) override;
};

} // namespace Yx

// POST /kv/v1/htmltopdf.
namespace HtmlToPdfHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}
