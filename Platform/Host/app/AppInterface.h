#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Host/base/String.h"
#include "Host/model/Attributes.h"

namespace Yx {

class DelayedAppInterfaceOperations;

// An event the application was handed by sendUiEvent.
struct UiEvent {
    std::string name;
    std::vector<uint8_t> data;
    std::string mimeType;
};

// The running application as the library sees it: its name, its UI-thread
// queue, its numbered attributes, and the events it is handed.
class AppInterface : public AttrContainer {
public:
    explicit AppInterface(RV_1_1::String applicationName = L"KAVEN");
    ~AppInterface() override;

    RV_1_1::String getApplicationName() const;
    void setApplicationName(const RV_1_1::String& name);

    std::shared_ptr<DelayedAppInterfaceOperations> getDelayedOperations() const;
    void setDelayedOperations(std::shared_ptr<DelayedAppInterfaceOperations> queue);

    // Hands an event to the application: it reaches the listener (called
    // outside the interface's lock), and the latest 1000 events are kept for
    // inspection.
    void sendUiEvent(const std::string& name, const std::vector<uint8_t>& data, const std::string& mimeType);
    using UiEventListener = std::function<void(const UiEvent&)>;
    void setUiEventListener(UiEventListener listener);
    std::vector<UiEvent> receivedUiEvents() const;

private:
    mutable std::mutex mutex_;
    RV_1_1::String name_;
    std::shared_ptr<DelayedAppInterfaceOperations> delayed_;
    UiEventListener listener_;
    std::vector<UiEvent> events_;
};

} // namespace Yx
