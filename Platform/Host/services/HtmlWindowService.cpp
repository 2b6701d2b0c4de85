/*
 * Turns partial window settings into JSON and back, and keeps the open windows in memory as a map
 * from identifier to settings. A change passes through validate, which refuses negative sizes and
 * bad opacities, and then through apply, which merges the members given and recomputes the client
 * area, so a stored window has a value in every member. The map and the z-order list hold the same
 * identifiers and, like the preload reservation, are used only under the mutex. A null ErrorPtr
 * means success; closing, changing, reading or raising an unknown window gives an
 * UnknownResourceError.
 */
#include "Host/services/HtmlWindowService.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "Zeduvo/JsonTypes.h"

namespace Yx {

using WindowSettings = IHtmlWindowService::WindowSettings;

// These keys serve fromJson and toJson alike, so what one writes the other finds; validate also
// puts them into its errors to name the offending member.
const std::string WindowSettings::JSON_ATTR_UUID = "uuid";
const std::string WindowSettings::JSON_ATTR_X = "x";
const std::string WindowSettings::JSON_ATTR_Y = "y";
const std::string WindowSettings::JSON_ATTR_WIDTH = "width";
const std::string WindowSettings::JSON_ATTR_HEIGHT = "height";
const std::string WindowSettings::JSON_ATTR_CLIENT_X = "clientX";
const std::string WindowSettings::JSON_ATTR_CLIENT_Y = "clientY";
const std::string WindowSettings::JSON_ATTR_CLIENT_WIDTH = "clientWidth";
const std::string WindowSettings::JSON_ATTR_CLIENT_HEIGHT = "clientHeight";
const std::string WindowSettings::JSON_ATTR_URL = "url";
const std::string WindowSettings::JSON_ATTR_CAPTION = "caption";
const std::string WindowSettings::JSON_ATTR_CAPTION_FROM_HTML = "captionFromHtml";
const std::string WindowSettings::JSON_ATTR_DECORATIONS = "decorations";
const std::string WindowSettings::JSON_ATTR_VISIBLE = "visible";
const std::string WindowSettings::JSON_ATTR_OPACITY = "opacity";
const std::string WindowSettings::JSON_ATTR_REFERENCE_WINDOW = "referenceWindow";
const std::string WindowSettings::JSON_ATTR_MAGNETIC = "magnetic";
const std::string WindowSettings::JSON_ATTR_RESIZABLE = "resizable";
const std::string WindowSettings::JSON_ATTR_NAME = "name";
const std::string WindowSettings::JSON_ATTR_CLASS = "class";

namespace {

const char* const REFERENCE_MAIN_FRAME = "MainFrame";
const char* const REFERENCE_VIEWS_CLIENT = "ViewsClient";

// Reads an optional member into `out`. A member of the wrong kind leaves
// `out` alone and clears `ok`.
template <class T, class Read>
void readMember(const Json::Value& json, const std::string& key, std::optional<T>& out, bool& ok, Read read)
{
    // An absent key leaves both `out` and `ok` as they were, so leaving a member out is no error.
    if (!JsonTypes::hasMember(json, key))
        return;
    std::optional<T> value = read(JsonTypes::member(json, key));
    if (value)
        out = std::move(value);
    else
        ok = false;
}

// Reads a number as whole pixels, or gives nothing when it is no number, not finite or outside
// int. The range is tested before rounding, so the cast cannot overflow, and so -0.4 is refused as
// a size although it would round to 0. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::optional<int> readPixels(const Json::Value& v, bool nonNegative)
{
    if (!v.isNumeric())
        return std::nullopt;
    const double d = v.asDouble();
    if (!std::isfinite(d) || d < double(INT_MIN) || d > double(INT_MAX) || (nonNegative && d < 0.0))
        return std::nullopt;
    return static_cast<int>(std::lround(d));
}

std::optional<std::string> readString(const Json::Value& v)
{
    // asString would also convert numbers and null, so without this test the number 5 would pass
    // as the text "5".
    if (!v.isString())
        return std::nullopt;
    return v.asString();
}

std::optional<bool> readBool(const Json::Value& v)
{
    // asBool converts numbers and null too; the test accepts only true and false themselves.
    if (!v.isBool())
        return std::nullopt;
    return v.asBool();
}

// Brings a sum worked out in long long back into int range: a client width of INT_MAX plus two
// border pixels becomes INT_MAX instead of overflowing.
int saturate(long long v)
{
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Repeats the range checks of fromJson for settings that were filled in by code. It returns an
// error for the first bad member, or null. Positions are not checked, since a window may lie at
// negative coordinates.
ErrorPtr validate(const WindowSettings& s)
{
    auto negative = [](const std::optional<int>& v) { return v && *v < 0; };
    if (negative(s.width))
        return std::make_unique<InvalidValueError>(WindowSettings::JSON_ATTR_WIDTH);
    if (negative(s.height))
        return std::make_unique<InvalidValueError>(WindowSettings::JSON_ATTR_HEIGHT);
    if (negative(s.clientWidth))
        return std::make_unique<InvalidValueError>(WindowSettings::JSON_ATTR_CLIENT_WIDTH);
    if (negative(s.clientHeight))
        return std::make_unique<InvalidValueError>(WindowSettings::JSON_ATTR_CLIENT_HEIGHT);
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (s.opacity && !(*s.opacity >= 0.0 && *s.opacity <= 1.0))
        return std::make_unique<InvalidValueError>(WindowSettings::JSON_ATTR_OPACITY);
    return nullptr;
}

// Applies the members given in `change` to the complete settings `window`
// and derives its client area. Client-area members win over the window's
// rectangle when both are given.
void apply(WindowSettings& window, const WindowSettings& change)
{
    // An empty source leaves the target alone, so a change can replace a member but not unset it.
    // The dereferences of x, y, width and height below depend on this.
    auto take = [](auto& target, const auto& source) {
        if (source)
            target = source;
    };
    take(window.url, change.url);
    take(window.caption, change.caption);
    take(window.captionFromHtml, change.captionFromHtml);
    take(window.decorations, change.decorations);
    take(window.visible, change.visible);
    take(window.opacity, change.opacity);
    take(window.referenceWindow, change.referenceWindow);
    take(window.magnetic, change.magnetic);
    take(window.resizable, change.resizable);
    take(window.name, change.name);
    take(window.windowClass, change.windowClass);
    take(window.x, change.x);
    take(window.y, change.y);
    take(window.width, change.width);
    take(window.height, change.height);

    // Read after the merge, so a change that switches decorations is already computed with the new
    // frame. If it gives no geometry, the outer rectangle stays and the client area adapts: for a
    // window of 800 x 600 it goes from 798 x 568 to 800 x 600 when the frame is removed.
    const bool framed = window.decorations.value_or(true);
    const long long side = framed ? HtmlWindowService::FRAME_BORDER : 0;
    const long long top = framed ? HtmlWindowService::FRAME_BORDER + HtmlWindowService::CAPTION_HEIGHT : 0;
    // Client members are turned into the outer rectangle, which overrides any x, y, width or
    // height just merged. With a frame, side is 1 and top is 31, so a client area of 640 x 480 at
    // (200, 300) gives a window of 642 x 512 at (199, 269).
    if (change.clientX)
        window.x = saturate(*change.clientX - side);
    if (change.clientY)
        window.y = saturate(*change.clientY - top);
    if (change.clientWidth)
        window.width = saturate(*change.clientWidth + 2 * side);
    if (change.clientHeight)
        window.height = saturate(*change.clientHeight + top + side);

    // The client area is derived anew from the outer rectangle on every call, so the two agree
    // whichever was given. `window` must already hold x, y, width and height. A window smaller
    // than its frame gets an empty client area: a framed width of 1 would give -1 and is raised to
    // 0.
    window.clientX = saturate(*window.x + side);
    window.clientY = saturate(*window.y + top);
    window.clientWidth = saturate(std::max<long long>(0, *window.width - 2 * side));
    window.clientHeight = saturate(std::max<long long>(0, *window.height - top - side));
}

ErrorPtr unknown(const Uuid& id)
{
    return std::make_unique<UnknownResourceError>(id.str());
}

} // namespace

void WindowSettings::clear()
{
    *this = WindowSettings();
}

bool WindowSettings::fromJson(const Json::Value& json)
{
    // Members already held stay unless the JSON gives a new value, so successive calls add up;
    // call clear first for a fresh record.
    if (json.isNull())
        return true;
    if (!json.isObject())
        return false;
    bool ok = true;
    readMember(json, JSON_ATTR_UUID, uuid, ok, [](const Json::Value& v) -> std::optional<Uuid> {
        Uuid id;
        if (!v.isString() || !id.fromStr(v.asString()))
            return std::nullopt;
        return id;
    });
    auto anyPixels = [](const Json::Value& v) { return readPixels(v, false); };
    auto sizePixels = [](const Json::Value& v) { return readPixels(v, true); };
    readMember(json, JSON_ATTR_X, x, ok, anyPixels);
    readMember(json, JSON_ATTR_Y, y, ok, anyPixels);
    readMember(json, JSON_ATTR_WIDTH, width, ok, sizePixels);
    readMember(json, JSON_ATTR_HEIGHT, height, ok, sizePixels);
    readMember(json, JSON_ATTR_CLIENT_X, clientX, ok, anyPixels);
    readMember(json, JSON_ATTR_CLIENT_Y, clientY, ok, anyPixels);
    readMember(json, JSON_ATTR_CLIENT_WIDTH, clientWidth, ok, sizePixels);
    readMember(json, JSON_ATTR_CLIENT_HEIGHT, clientHeight, ok, sizePixels);
    readMember(json, JSON_ATTR_URL, url, ok, readString);
    readMember(json, JSON_ATTR_CAPTION, caption, ok, readString);
    readMember(json, JSON_ATTR_CAPTION_FROM_HTML, captionFromHtml, ok, readBool);
    readMember(json, JSON_ATTR_DECORATIONS, decorations, ok, readBool);
    readMember(json, JSON_ATTR_VISIBLE, visible, ok, readBool);
    readMember(json, JSON_ATTR_OPACITY, opacity, ok, [](const Json::Value& v) -> std::optional<double> {
        if (!v.isNumeric())
            return std::nullopt;
        const double d = v.asDouble();
        if (!(d >= 0.0 && d <= 1.0))
            return std::nullopt;
        return d;
    });
    readMember(json, JSON_ATTR_REFERENCE_WINDOW, referenceWindow, ok,
               [](const Json::Value& v) -> std::optional<ReferenceWindow> {
                   // An explicit null is a value here, meaning no reference window, unlike a
                   // member that is left out.
                   if (v.isNull())
                       return ReferenceWindow::None;
                   if (v.isString() && v.asString() == REFERENCE_MAIN_FRAME)
                       return ReferenceWindow::MainFrame;
                   if (v.isString() && v.asString() == REFERENCE_VIEWS_CLIENT)
                       return ReferenceWindow::ViewsClient;
                   return std::nullopt;
               });
    readMember(json, JSON_ATTR_MAGNETIC, magnetic, ok, readBool);
    readMember(json, JSON_ATTR_RESIZABLE, resizable, ok, readBool);
    readMember(json, JSON_ATTR_NAME, name, ok, readString);
    readMember(json, JSON_ATTR_CLASS, windowClass, ok, readString);
    return ok;
}

Json::Value WindowSettings::toJson() const
{
    Json::Value json(Json::objectValue);
    // Only members that are set are written, so a partial record stays partial in JSON.
    auto put = [&json](const std::string& key, const auto& value) {
        if (value)
            json[key] = *value;
    };
    if (uuid)
        json[JSON_ATTR_UUID] = uuid->str();
    put(JSON_ATTR_X, x);
    put(JSON_ATTR_Y, y);
    put(JSON_ATTR_WIDTH, width);
    put(JSON_ATTR_HEIGHT, height);
    put(JSON_ATTR_CLIENT_X, clientX);
    put(JSON_ATTR_CLIENT_Y, clientY);
    put(JSON_ATTR_CLIENT_WIDTH, clientWidth);
    put(JSON_ATTR_CLIENT_HEIGHT, clientHeight);
    put(JSON_ATTR_URL, url);
    put(JSON_ATTR_CAPTION, caption);
    put(JSON_ATTR_CAPTION_FROM_HTML, captionFromHtml);
    put(JSON_ATTR_DECORATIONS, decorations);
    put(JSON_ATTR_VISIBLE, visible);
    put(JSON_ATTR_OPACITY, opacity);
    if (referenceWindow) {
        switch (*referenceWindow) {
        case ReferenceWindow::None:
            // Written as an explicit null to keep None distinct from a reference window that was
            // not set.
            json[JSON_ATTR_REFERENCE_WINDOW] = Json::Value(Json::nullValue);
            break;
        case ReferenceWindow::MainFrame:
            json[JSON_ATTR_REFERENCE_WINDOW] = REFERENCE_MAIN_FRAME;
            break;
        case ReferenceWindow::ViewsClient:
            json[JSON_ATTR_REFERENCE_WINDOW] = REFERENCE_VIEWS_CLIENT;
            break;
        }
    }
    put(JSON_ATTR_MAGNETIC, magnetic);
    put(JSON_ATTR_RESIZABLE, resizable);
    put(JSON_ATTR_NAME, name);
    put(JSON_ATTR_CLASS, windowClass);
    return json;
}

HtmlWindowService::HtmlWindowService() = default;
HtmlWindowService::~HtmlWindowService() = default;

WindowSettings HtmlWindowService::defaultSettings()
{
    WindowSettings s;
    s.x = 100;
    s.y = 100;
    s.width = 800;
    s.height = 600;
    s.url = "about:blank";
    s.caption = "";
    s.captionFromHtml = true;
    s.decorations = true;
    s.visible = true;
    s.opacity = 1.0;
    s.referenceWindow = WindowSettings::ReferenceWindow::None;
    s.magnetic = true;
    s.resizable = true;
    s.name = "";
    s.windowClass = "";
    // An empty change merges nothing but fills in the client area: 798 x 568 at (101, 131).
    apply(s, WindowSettings());
    return s;
}

ErrorPtr HtmlWindowService::createWindow(const WindowSettings& settings, Uuid& newWindow)
{
    // Checked before anything is touched, so bad settings neither use up the preload reservation
    // nor leave a window behind.
    if (ErrorPtr error = validate(settings))
        return error;
    std::lock_guard<std::mutex> lock(mutex_);
    Uuid id;
    if (settings.uuid && !settings.uuid->isNil()) {
        id = *settings.uuid;
        // Returning here keeps the reservation, as no window was created.
        if (windows_.count(id))
            return std::make_unique<DuplicateIdentifierError>(id.str());
    } else if (preloaded_) {
        // Needs no check for duplicates: preloadWindow chose an identifier that was free, and
        // every successful creation clears the reservation, so no window can have taken it since.
        id = *preloaded_;
    } else {
        do
            id = Uuid::generate();
        while (windows_.count(id));
    }
    // A preloaded window is taken over by the next window created.
    preloaded_.reset();

    WindowSettings window = defaultSettings();
    apply(window, settings);
    // apply does not copy the identifier, so it is stored here for getWindowSettings to return.
    window.uuid = id;
    windows_[id] = std::move(window);
    // A new window starts on top.
    zOrder_.push_back(id);
    newWindow = id;
    return nullptr;
}

ErrorPtr HtmlWindowService::closeWindow(const Uuid& window)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!windows_.erase(window))
        return unknown(window);
    // Both containers must lose the identifier, or getAllWindows would still list the closed
    // window.
    std::erase(zOrder_, window);
    return nullptr;
}

bool HtmlWindowService::isWindowUuidValid(const Uuid& window)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A reserved identifier does not count as a window until createWindow has used it.
    return windows_.count(window) != 0;
}

ErrorPtr HtmlWindowService::setWindowSettings(const Uuid& window, const WindowSettings& settings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end())
        return unknown(window);
    // Refused settings leave the window as it was, because validation comes before the first
    // member is merged.
    if (ErrorPtr error = validate(settings))
        return error;
    // The window keeps its identifier whatever the settings say.
    WindowSettings change = settings;
    change.uuid.reset();
    apply(it->second, change);
    return nullptr;
}

ErrorPtr HtmlWindowService::getWindowSettings(const Uuid& window, WindowSettings& settings) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end())
        return unknown(window);
    settings = it->second;
    return nullptr;
}

ErrorPtr HtmlWindowService::bringWindowToTop(const Uuid& window)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(zOrder_.begin(), zOrder_.end(), window);
    if (it == zOrder_.end())
        return unknown(window);
    // Moves the window to the end and keeps the order of the others: raising b in a, b, c, d gives
    // a, c, d, b. For the topmost window nothing moves.
    std::rotate(it, it + 1, zOrder_.end());
    return nullptr;
}

std::vector<Uuid> HtmlWindowService::getAllWindows()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is kept bottom first, so it is copied in reverse.
    return std::vector<Uuid>(zOrder_.rbegin(), zOrder_.rend());
}

ErrorPtr HtmlWindowService::preloadWindow()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated call keeps the identifier already reserved; there is at most one.
    if (!preloaded_) {
        Uuid id;
        do
            id = Uuid::generate();
        while (windows_.count(id));
        preloaded_ = id;
    }
    return nullptr;
}

ErrorPtr HtmlWindowService::closeAllWindows()
{
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.clear();
    zOrder_.clear();
    // The reservation goes too, so the next window gets a newly generated identifier unless it
    // brings its own.
    preloaded_.reset();
    return nullptr;
}

bool HtmlWindowService::hasPreloadedWindow() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return preloaded_.has_value();
}

} // namespace Yx
