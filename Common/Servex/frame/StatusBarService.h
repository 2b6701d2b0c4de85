#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <json/value.h>

#include "Host/base/String.h"
#include "Host/ui/StatusBar.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// Texts of the HTML pages in the host's status bar: shown once, or held
// exclusively under an id until released.
class IStatusBarService : public IStatefulService {
public:
    ~IStatusBarService() override = default;
    // Shows the text once.
    virtual std::unique_ptr<IError> set(const RV_1_1::String& text) const = 0;
    // Holds the text, replacing any held one; `id` receives its id (1, 2, 3 ...).
    virtual std::unique_ptr<IError> beginSetExclusive(const RV_1_1::String& text, int& id) = 0;
    // Releases the held text when `id` is the current one, or is -1 (which
    // always empties the status bar); any other id changes nothing.
    virtual std::unique_ptr<IError> endSetExclusive(int id) = 0;
};

class StatusBarService : public IStatusBarService {
public:
    StatusBarService();
    ~StatusBarService() override;

    std::unique_ptr<IError> set(const RV_1_1::String& text) const override;
    std::unique_ptr<IError> beginSetExclusive(const RV_1_1::String& text, int& id) override;
    std::unique_ptr<IError> endSetExclusive(int id) override;

private:
    std::unique_ptr<StatusBar> statusBar_; // present while an exclusive text is held
    int32_t counter_ = 0;                  // exclusive texts begun
    int32_t currentId_ = -1;               // id handed out by the latest begin
    std::mutex mutex_;                     // guards the three members above
};

} // namespace Yx

// PUT, POST and DELETE /kv/v1/statusbar.
namespace StatusBarHandler {
void put(Yx::JsonRequestCallback& request, const Json::Value& body);
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
void clear(Yx::JsonRequestCallback& request);
}
