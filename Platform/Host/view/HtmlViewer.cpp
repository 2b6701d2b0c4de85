/*
 * Implements the viewer for an HTML page, which adds a view type name and the page address to what
 * BaseViewer provides.
 */
#include "Host/view/HtmlViewer.h"

RV_DEFINE_CLASS(Yx::HtmlViewer, Yx::BaseViewer)

namespace Yx {

const std::string HtmlViewer::JSON_VALUE_HTML_VIEW = "HtmlView";
const std::string HtmlViewer::JSON_ATTR_ADDRESS = "Address";

HtmlViewer::HtmlViewer(std::string address, ModelContext* context)
    : BaseViewer(ViewerCategory::DOCUMENT, ViewerKind::HTML, nullptr, context), address_(std::move(address))
{
}

std::string HtmlViewer::getViewType() const
{
    return JSON_VALUE_HTML_VIEW;
}

void HtmlViewer::toJson(Json::Value& out) const
{
    // The base writes first, so the address is added to its output.
    BaseViewer::toJson(out);
    out[JSON_ATTR_ADDRESS] = address_;
}

} // namespace Yx
