#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Uuid.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// The host's free-floating HTML windows: created, changed, raised and closed
// by identifier.
class IHtmlWindowService : public IStatefulService {
public:
    // Settings of a window. Every member is optional: a record read from
    // JSON holds only the members given, and a change applies only those.
    class WindowSettings {
    public:
        static const std::string JSON_ATTR_UUID;
        static const std::string JSON_ATTR_X;
        static const std::string JSON_ATTR_Y;
        static const std::string JSON_ATTR_WIDTH;
        static const std::string JSON_ATTR_HEIGHT;
        static const std::string JSON_ATTR_CLIENT_X;
        static const std::string JSON_ATTR_CLIENT_Y;
        static const std::string JSON_ATTR_CLIENT_WIDTH;
        static const std::string JSON_ATTR_CLIENT_HEIGHT;
        static const std::string JSON_ATTR_URL;
        static const std::string JSON_ATTR_CAPTION;
        static const std::string JSON_ATTR_CAPTION_FROM_HTML;
        static const std::string JSON_ATTR_DECORATIONS;
        static const std::string JSON_ATTR_VISIBLE;
        static const std::string JSON_ATTR_OPACITY;
        static const std::string JSON_ATTR_REFERENCE_WINDOW;
        static const std::string JSON_ATTR_MAGNETIC;
        static const std::string JSON_ATTR_RESIZABLE;
        static const std::string JSON_ATTR_NAME;
        static const std::string JSON_ATTR_CLASS;

        // The window that x and y are relative to.
        enum class ReferenceWindow { None, MainFrame, ViewsClient };

        WindowSettings() = default;

        // Forgets every member.
        void clear();
        // Takes the members of a JSON object. Members of the wrong type or
        // out of range are skipped; the result is false when there was one,
        // or when the value is neither an object nor null.
        bool fromJson(const Json::Value& json);
        // The members held, as a JSON object.
        Json::Value toJson() const;

        // Geometry is in whole pixels; numbers from JSON are rounded.
        std::optional<Uuid> uuid;
        std::optional<int> x, y, width, height;
        std::optional<int> clientX, clientY, clientWidth, clientHeight;
        std::optional<std::string> url, caption;
        std::optional<bool> captionFromHtml, decorations, visible;
        std::optional<double> opacity;
        std::optional<ReferenceWindow> referenceWindow;
        std::optional<bool> magnetic, resizable;
        std::optional<std::string> name, windowClass;
    };

    ~IHtmlWindowService() override = default;

    virtual ErrorPtr createWindow(const WindowSettings& settings, Uuid& newWindow) = 0;
    virtual ErrorPtr closeWindow(const Uuid& window) = 0;
    virtual bool isWindowUuidValid(const Uuid& window) = 0;
    virtual ErrorPtr setWindowSettings(const Uuid& window, const WindowSettings& settings) = 0;
    virtual ErrorPtr getWindowSettings(const Uuid& window, WindowSettings& settings) const = 0;
    virtual ErrorPtr bringWindowToTop(const Uuid& window) = 0;
    // The windows, topmost first.
    virtual std::vector<Uuid> getAllWindows() = 0;
    // Prepares one hidden window that the next createWindow takes over.
    virtual ErrorPtr preloadWindow() = 0;
    virtual ErrorPtr closeAllWindows() = 0;
};

// Headless HTML windows: each window is its settings, kept in z-order. The
// client area follows from the window's rectangle and its frame: with
// decorations a border of FRAME_BORDER pixels on each side and a caption bar
// of CAPTION_HEIGHT pixels above the client area, without them none.
class HtmlWindowService : public IHtmlWindowService {
public:
    static constexpr int FRAME_BORDER = 1;
    static constexpr int CAPTION_HEIGHT = 30;

    HtmlWindowService();
    ~HtmlWindowService() override;

    // The settings a new window starts from (every member set).
    static WindowSettings defaultSettings();

    ErrorPtr createWindow(const WindowSettings& settings, Uuid& newWindow) override;
    ErrorPtr closeWindow(const Uuid& window) override;
    bool isWindowUuidValid(const Uuid& window) override;
    ErrorPtr setWindowSettings(const Uuid& window, const WindowSettings& settings) override;
    ErrorPtr getWindowSettings(const Uuid& window, WindowSettings& settings) const override;
    ErrorPtr bringWindowToTop(const Uuid& window) override;
    std::vector<Uuid> getAllWindows() override;
    ErrorPtr preloadWindow() override;
    ErrorPtr closeAllWindows() override;

    // Whether a preloaded window is waiting for the next createWindow.
    bool hasPreloadedWindow() const;

private:
    mutable std::mutex mutex_;
    std::map<Uuid, WindowSettings> windows_;
    // Bottom first; the last entry is the topmost window.
    std::vector<Uuid> zOrder_;
    std::optional<Uuid> preloaded_;
};

} // namespace Yx
