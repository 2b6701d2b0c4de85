#pragma once

// A viewer that shows an HTML page of the application (the host is
// headless: it keeps the page's address and its title).

#include <string>

#include "Host/view/Viewers.h"

namespace Yx {

namespace ViewerKind {
constexpr int HTML = 8;
}

class HtmlViewer : public BaseViewer {
    RV_DECLARE_CLASS(HtmlViewer)
public:
    static const std::string JSON_VALUE_HTML_VIEW; // "HtmlView"
    static const std::string JSON_ATTR_ADDRESS;    // "Address" (read-only)

    HtmlViewer(std::string address, ModelContext* context);
    std::string getViewType() const override;
    const std::string& getAddress() const { return address_; }
    void toJson(Json::Value& out) const override;

private:
    std::string address_;
};

} // namespace Yx
