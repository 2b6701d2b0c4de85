#include "Servex/shell/SettingsService.h"

#include <algorithm>
#include <any>
#include <string_view>
#include <limits>
#include <unordered_set>

#include "Host/app/AppAttributes.h"
#include "Host/app/AttrTable.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/app/NewsAttributes.h"
#include "Host/app/PluginManager.h"
#include "Host/app/RecentFileList.h"
#include "Host/app/SettingsStore.h"
#include "Host/app/SettingsSupport.h"
#include "Host/base/FileSystem.h"
#include "Host/base/Json.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/shell/JsonText.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

using S = SettingsService;
using RV_1_1::String;

const String S::JSON_ATTR_GENERAL_LENGTH_UNIT = L"DisplayLengthUnit";
const String S::JSON_ATTR_GENERAL_SMALL_LENGTH_UNIT = L"DisplaySmallLengthUnit";
const String S::JSON_ATTR_GENERAL_ANGLE_UNIT = L"DisplayAngleUnit";
const String S::JSON_ATTR_GENERAL_LANGUAGE = L"Language";
const String S::JSON_ATTR_GENERAL_LOG_ENABLE = L"LogEnabled";
const String S::JSON_ATTR_GENERAL_LOG_FILES_FOLDER_PATH = L"LogFilesFolderPath";
const String S::JSON_ATTR_GENERAL_PROJECT_FOLDER_PATH = L"ProjectFolderPath";
const String S::JSON_ATTR_GENERAL_TEMP_FOLDER_PATH = L"TemporaryFolderPath";
const String S::JSON_ATTR_GENERAL_SHOW_SCANNING_CATEGORY = L"ShowScanningCategory";
const String S::JSON_ATTR_GENERAL_UPDATE_CHECK_ENABLED = L"UpdateCheckEnabled";
const String S::JSON_ATTR_GENERAL_SEND_USAGE_DATA = L"SendUsageData";
const String S::JSON_ATTR_GENERAL_QUERY_SEND_USAGE_DATA = L"NeedQuerySendUsageData";
const String S::JSON_ATTR_IMPORT_LENGTH_UNIT = L"ImportLengthUnit";
const String S::JSON_ATTR_EXPORT_LENGTH_UNIT = L"ExportLengthUnit";
const String S::JSON_ATTR_TARGET_DETECTION_SPHERE_RADII = L"SphereRadii";
const String S::JSON_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII = L"InactiveSphereRadii";
const String S::JSON_ATTR_REGISTRATION_AUTOCLUSTERING_ENABLED = L"IsAutoClusteringEnabled";
const String S::JSON_ATTR_REGISTRATION_INCINOMETER_ENABLED = L"IsInclinometerEnabled";
const String S::JSON_ATTR_REGISTRATION_COMPASS_ENABLED = L"IsCompassEnabled";
const String S::JSON_ATTR_REGISTRATION_MOVE_CLUSTERS_TO_CENTER_SCANS = L"MoveClustersToCenterOfScans";
const String S::JSON_ATTR_REGISTRATION_SUBSAMPLING_C2C = L"CloudSettings.Subsampling";
const String S::JSON_ATTR_REGISTRATION_MAX_ITERATIONS_C2C = L"CloudSettings.MaxIterations";
const String S::JSON_ATTR_REGISTRATION_MAX_SEARCH_DISTANCE_C2C = L"CloudSettings.MaxSearchDistance";
const String S::JSON_ATTR_REGISTRATION_CALCULATE_TARGET_STATISTICS_C2C = L"CloudSettings.CalculateTargetStatistics";
const String S::JSON_ATTR_REGISTRATION_CALCULATE_TARGET_STATISTICS_TVB = L"TopViewSettings.CalculateTargetStatistics";
const String S::JSON_ATTR_REGISTRATION_SUBSAMPLING_TVB = L"TopViewSettings.Subsampling";
const String S::JSON_ATTR_REGISTRATION_RELIABILITY_TVB = L"TopViewSettings.Reliability";
const String S::JSON_ATTR_REGISTRATION_USE_SCANPOSITIONS_TB = L"TargetSettings.FindCorrespondencesForScanPositions";
const String S::JSON_ATTR_REGISTRATION_FORCE_CORR_TB = L"TargetSettings.ForceCorrespondencesByName";
const String S::JSON_ATTR_REGISTRATION_USE_CHECKERBOARD_NORMALS_TB = L"TargetSettings.UseCheckerboardNormals";
const String S::JSON_ATTR_REGISTRATION_CALC_POINT_STATS_TB = L"TargetSettings.CalculatePointStatistics";
const String S::JSON_ATTR_REGISTRATION_TARGET_DISTR_TB = L"TargetSettings.DistributionThreshold";
const String S::JSON_ATTR_AUTOMATIC_REGISTRATION_METHOD = L"AutomaticRegistrationMethod";
const String S::JSON_ATTR_MANUAL_REGISTRATION_PERFORM_C2C = L"ManualRegistrationPerformC2C";
const String S::JSON_ATTR_REGISTRATION_REPORT_POINT_ERROR_GOOD = L"Report.PointErrorGood";
const String S::JSON_ATTR_REGISTRATION_REPORT_POINT_ERROR_BAD = L"Report.PointErrorBad";
const String S::JSON_ATTR_REGISTRATION_REPORT_OVERLAP_GOOD = L"Report.OverlapGood";
const String S::JSON_ATTR_REGISTRATION_REPORT_OVERLAP_BAD = L"Report.OverlapBad";
const String S::JSON_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD = L"Report.TargetDistanceErrorGood";
const String S::JSON_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_BAD = L"Report.TargetDistanceErrorBad";
const String S::JSON_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_GOOD = L"Report.TargetVerticalDistanceErrorGood";
const String S::JSON_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_BAD = L"Report.TargetVerticalDistanceErrorBad";
const String S::JSON_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_GOOD = L"Report.TargetHorizontalDistanceErrorGood";
const String S::JSON_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_BAD = L"Report.TargetHorizontalDistanceErrorBad";
const String S::JSON_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_GOOD = L"Report.TargetAngleErrorGood";
const String S::JSON_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_BAD = L"Report.TargetAngleErrorBad";
const String S::JSON_ATTR_3DVIEW_SUPERSAMPLING = L"Supersampling";
const String S::JSON_ATTR_3DVIEW_GAP_FILLING = L"GapFilling";
const String S::JSON_ATTR_3DVIEW_CLEAR_VIEW = L"ClearView";
const String S::JSON_ATTR_3DVIEW_USE_ENVIRONMENTMAP = L"UseEnvironmentMap";
const String S::JSON_ATTR_3DVIEW_ENVIRONMENTMAP_PATH = L"EnvironmentMapFilePath";
const String S::JSON_ATTR_3DVIEW_BACKGROUND_COLOR_TOP = L"BackgroundColorTop";
const String S::JSON_ATTR_3DVIEW_BACKGROUND_COLOR_BOTTOM = L"BackgroundColorBottom";
const String S::JSON_ATTR_3DVIEW_STEREO_ENABLED = L"StereoEnabled";
const String S::JSON_ATTR_3DVIEW_STEREO_EYE_SEPARATION = L"StereoEyeSeparation";
const String S::JSON_ATTR_OPEN_EXPLORE_VIEW = L"OpenExploreView";
const String S::JSON_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE = L"DefaultNavigationHandler";
const String S::JSON_ATTR_3DVIEW_INVERT_MOUSEWHEEL = L"IsMouseWheelInverted";
const String S::JSON_ATTR_3DVIEW_USE_POSITIONAL_ZOOM = L"UsePositionalZoom";
const String S::JSON_ATTR_3DVIEW_DEFAULT_SPEED = L"DefaultMovementSpeed";
const String S::JSON_ATTR_3DVIEW_ACCELERATED_SPEED = L"AcceleratedMovementSpeed";
const String S::JSON_ATTR_LOADED_SCAN_REPLACES_SPC = L"LoadedScanReplacesSPC";
const String S::JSON_ATTR_VIEW_SCAN_LOAD_BEHAVIOR = L"LoadScanBehavior";
const String S::JSON_ATTR_TESSEL_SUBDOMAIN = L"Tessel.Subdomain";
const String S::JSON_ATTR_TESSEL_DOMAIN = L"Tessel.Domain";
const String S::JSON_ATTR_TESSEL_USERNAME = L"Tessel.Username";
const String S::JSON_ATTR_TESSEL_PASSWORD_CIPHER = L"Tessel.PasswordCipher";
const String S::JSON_ATTR_VIEW_OVERALL_DISTANCE = L"OverallDistance";
const String S::JSON_ATTR_VIEW_HORIZONTAL_DISTANCE = L"HorizontalDistance";
const String S::JSON_ATTR_VIEW_VERTICAL_DISTANCE = L"VerticalDistance";
const String S::JSON_ATTR_PROJECT_SELECTOR_DISPLAY_TILES = L"ProjectSelectorDisplayTiles";
const String S::JSON_ATTR_A_ONSITE_COMP_PATH = L"OnSiteCompensationPath";
const String S::JSON_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR = L"OverviewMapForegroundColor";
const String S::JSON_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR = L"OverviewMapBackgroundColor";
const String S::JSON_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR = L"OverviewMapHighlightedColor";
const String S::JSON_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED = L"HighlightScanPointsEnabled";
const String S::JSON_ATTR_MANUAL_TEST = L"ManualTest";
const String S::JSON_ATTR_SCANNER_IP_ADDRESSES = L"ScannerIPs";

const String S::JSON_ATTR_3DVIEW_DEFAULT_NM_FLY = L"Fly";
const String S::JSON_ATTR_3DVIEW_DEFAULT_NM_EXAMINE = L"Examine";
const String S::JSON_ATTR_3DVIEW_DEFAULT_NM_SMART = L"Smart";

const S::AutomaticRegistrationMethodText S::automaticRegistrationMethods[4] = {
    {AppInterface::TARGET, L"Target"},
    {AppInterface::TOP_VIEW, L"TopView"},
    {AppInterface::CLOUD_TO_CLOUD, L"CloudToCloud"},
    {AppInterface::TOP_VIEW_AND_CLOUD_TO_CLOUD, L"TopViewAndCloudToCloud"},
};

namespace {

constexpr unsigned kNavigationField = 5;
constexpr const char* kOnSiteCompensationKey = "Software\\Halvex\\OnSiteCompensation\\Settings";

std::unique_ptr<IError> invalid(const String& key)
{
    return std::make_unique<InvalidValueError>(key.stringUTF8());
}

std::unique_ptr<IError> unsupported(const String& key)
{
    return std::make_unique<UnsupportedError>(key.stringUTF8());
}

// The navigation settings: field 5 of the application's attribute container;
// the class test is skipped when forced.
RV_1_1::SmartPtr<NavigationSettingsField> getNavigationSettings(const AppInterface& app, bool force)
{
    RV_1_1::SmartPtr<AttrField> field = app.getField(kNavigationField);
    if (!field)
        return {};
    if (!force && !field->getClass().isDerivedFrom(NavigationSettingsField::Class()))
        return {};
    return RV_1_1::SmartPtr<NavigationSettingsField>(static_cast<NavigationSettingsField*>(field.get()));
}

template <class T>
const T& attr(const AttrContainer& container, uint32_t number)
{
    return readAttrValue<T>(container.getAttribute(number));
}

// A folder named in a setting: absolute, existing and writable.
bool usableFolder(const Json::Value& value, String& path, bool& writable)
{
    RV_1_1::Directory directory;
    if (!value.isString() || !RV_1_1::Directory::fromString(String::fromUTF8(value.asString()), directory))
        return false;
    if (!directory.isAbsolute() || !directory.exists())
        return false;
    writable = directory.access(2);
    path = directory.path();
    return true;
}

// The step that writes `value` into attribute `number` of `target`.
template <class Target>
std::function<void()> write(Target target, uint32_t number, std::any value)
{
    return [target, number, value]() {
        if (Attribute* attribute = target->ensureAttribute(number))
            attribute->valueData().value = value;
    };
}

// Holds the model lock for a consistent read, shared with other readers:
// the current context's lock, or with no project open the lock over all
// contexts. Writers take both (AllocMainAll), so either keeps them out.
class ReadLock {
public:
    ReadLock() : context_(getModelContext(~uint64_t(0))), one_(context_)
    {
        if (!context_) {
            all_ = Models::list.load(std::memory_order_acquire);
            if (all_)
                asWriter_ = all_->allContextsLock().lockShared();
        }
    }
    ~ReadLock()
    {
        if (all_)
            all_->allContextsLock().unlockShared(asWriter_);
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    ModelContext* context_;
    AllocMainShared one_;
    Models* all_ = nullptr;
    bool asWriter_ = false;
};

} // namespace

using V3 = RV_1_1::Vec3d<float>;

// Where the settings are read into, key by key: the map of getSettings or
// the JSON text of the reply. A key put twice keeps the later value.
class SettingsSink {
public:
    virtual ~SettingsSink() = default;
    virtual void flag(const String& key, bool value) = 0;
    virtual void integer(const String& key, int value) = 0;
    virtual void number(const String& key, double value) = 0;
    virtual void text(const String& key, const String& value) = 0;
    virtual void utf8(const String& key, const std::string& value) = 0;
    virtual void numbers(const String& key, const std::vector<double>& values) = 0;
    virtual void texts(const String& key, const std::vector<String>& values) = 0;
    virtual void integers(const String& key, const std::vector<int>& values) = 0;
    // Three numbers from 0 to 1.
    virtual void triple(const String& key, const V3& value) = 0;
    // The attributes of `defs` that hold a value of their type, each under its name.
    virtual void attributes(const AttrContainer& container, const std::vector<AttrDef>& defs) = 0;
};

namespace {

class MapSink : public SettingsSink {
public:
    explicit MapSink(SettingsMap& map) : map_(map) {}
    void flag(const String& key, bool value) override { map_[key] = value; }
    void integer(const String& key, int value) override { map_[key] = value; }
    void number(const String& key, double value) override { map_[key] = value; }
    void text(const String& key, const String& value) override { map_[key] = Json::Value(value.stringUTF8()); }
    void utf8(const String& key, const std::string& value) override { map_[key] = Json::Value(value); }
    void numbers(const String& key, const std::vector<double>& values) override { list(key, values); }
    void texts(const String& key, const std::vector<String>& values) override { list(key, values); }
    void integers(const String& key, const std::vector<int>& values) override { list(key, values); }
    void triple(const String& key, const V3& c) override
    {
        Json::Value array(Json::arrayValue);
        array.append(static_cast<double>(c.x));
        array.append(static_cast<double>(c.y));
        array.append(static_cast<double>(c.z));
        map_[key] = std::move(array);
    }
    void attributes(const AttrContainer& container, const std::vector<AttrDef>& defs) override
    {
        const Json::Value members = attributesToJson(container, defs);
        for (const std::string& name : members.getMemberNames())
            map_[String::fromUTF8(name)] = members[name];
    }

private:
    template <class List>
    void list(const String& key, const List& values)
    {
        Json::Value wrapped(Json::objectValue);
        JSONWriter::write(wrapped, key.stringUTF8(), values);
        map_[key] = wrapped[key.stringUTF8()];
    }

    SettingsMap& map_;
};

// Writes each value's JSON text as it is read; finish() joins them into one
// object with the keys in byte order, as a JSON object value writes them.
// Its buffers are the thread's own and kept for its next reply.
class TextSink : public SettingsSink {
public:
    TextSink() : buffer_(scratch()), entries_(scratchEntries())
    {
        buffer_.clear();
        entries_.clear();
    }

    void flag(const String& key, bool value) override
    {
        begin(key);
        JsonText::appendBool(buffer_, value);
        end();
    }
    void integer(const String& key, int value) override
    {
        begin(key);
        JsonText::appendInteger(buffer_, value);
        end();
    }
    void number(const String& key, double value) override
    {
        begin(key);
        JsonText::appendNumber(buffer_, value);
        end();
    }
    void text(const String& key, const String& value) override
    {
        begin(key);
        JsonText::appendString(buffer_, value.wstr());
        end();
    }
    void utf8(const String& key, const std::string& value) override
    {
        begin(key);
        JsonText::appendString(buffer_, value);
        end();
    }
    void numbers(const String& key, const std::vector<double>& values) override
    {
        begin(key);
        appendNumbers(values);
        end();
    }
    void texts(const String& key, const std::vector<String>& values) override
    {
        begin(key);
        buffer_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                buffer_ += ',';
            JsonText::appendString(buffer_, values[i].wstr());
        }
        buffer_ += ']';
        end();
    }
    void integers(const String& key, const std::vector<int>& values) override
    {
        begin(key);
        buffer_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                buffer_ += ',';
            JsonText::appendInteger(buffer_, values[i]);
        }
        buffer_ += ']';
        end();
    }
    void triple(const String& key, const V3& c) override
    {
        begin(key);
        appendTriple(c);
        end();
    }
    void attributes(const AttrContainer& container, const std::vector<AttrDef>& defs) override
    {
        for (const AttrDef& def : defs) {
            const Attribute* attribute = container.getAttribute(def.number);
            if (!attribute)
                continue;
            const std::any& value = attribute->valueData().value;
            const size_t keyStart = buffer_.size();
            buffer_ += def.name;
            const size_t valueStart = buffer_.size();
            bool present = true;
            switch (def.type) {
            case AttrType::Int:
                if (const int* v = std::any_cast<int>(&value))
                    JsonText::appendInteger(buffer_, *v);
                else
                    present = false;
                break;
            case AttrType::Double:
                if (const double* v = std::any_cast<double>(&value))
                    JsonText::appendNumber(buffer_, *v);
                else
                    present = false;
                break;
            case AttrType::Bool:
                if (const bool* v = std::any_cast<bool>(&value))
                    JsonText::appendBool(buffer_, *v);
                else
                    present = false;
                break;
            case AttrType::Text:
                if (const auto* v = std::any_cast<String>(&value))
                    JsonText::appendString(buffer_, v->wstr());
                else
                    present = false;
                break;
            case AttrType::DoubleList:
                if (const auto* v = std::any_cast<std::vector<double>>(&value))
                    appendNumbers(*v);
                else
                    present = false;
                break;
            case AttrType::TextList:
                if (const auto* v = std::any_cast<std::vector<String>>(&value)) {
                    buffer_ += '[';
                    for (size_t i = 0; i < v->size(); ++i) {
                        if (i)
                            buffer_ += ',';
                        JsonText::appendString(buffer_, (*v)[i].wstr());
                    }
                    buffer_ += ']';
                } else {
                    present = false;
                }
                break;
            case AttrType::Color:
                if (const auto* v = std::any_cast<V3>(&value))
                    appendTriple(*v);
                else
                    present = false;
                break;
            }
            if (present)
                entries_.push_back({keyStart, valueStart, buffer_.size()});
            else
                buffer_.resize(keyStart);
        }
    }

    // The object's text.
    void finish(std::vector<uint8_t>& out)
    {
        // Sorted by key; of equal keys the one put last stays.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [this](const Entry& a, const Entry& b) { return key(a) < key(b); });
        std::string& joined = scratchJoined();
        joined.clear();
        joined += '{';
        bool first = true;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i + 1 < entries_.size() && key(entries_[i]) == key(entries_[i + 1]))
                continue;
            if (!first)
                joined += ',';
            first = false;
            JsonText::appendString(joined, key(entries_[i]));
            joined += ':';
            joined.append(buffer_, entries_[i].valueStart, entries_[i].valueEnd - entries_[i].valueStart);
        }
        joined += '}';
        out.assign(joined.begin(), joined.end());
    }

private:
    struct Entry {
        size_t keyStart, valueStart, valueEnd;
    };

    static std::string& scratch()
    {
        thread_local std::string buffer;
        return buffer;
    }
    static std::string& scratchJoined()
    {
        thread_local std::string buffer;
        return buffer;
    }
    static std::vector<Entry>& scratchEntries()
    {
        thread_local std::vector<Entry> entries;
        return entries;
    }

    std::string_view key(const Entry& e) const
    {
        return std::string_view(buffer_).substr(e.keyStart, e.valueStart - e.keyStart);
    }

    // The key's raw UTF-8 text goes before the value; it is escaped when joined.
    void begin(const String& key)
    {
        start_ = buffer_.size();
        const std::wstring& wide = key.wstr();
        bool ascii = true;
        for (wchar_t c : wide)
            ascii = ascii && static_cast<unsigned long>(c) < 0x80;
        if (ascii)
            for (wchar_t c : wide)
                buffer_ += static_cast<char>(c);
        else
            buffer_ += key.stringUTF8();
        valueStart_ = buffer_.size();
    }
    void end() { entries_.push_back({start_, valueStart_, buffer_.size()}); }

    void appendNumbers(const std::vector<double>& values)
    {
        buffer_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                buffer_ += ',';
            JsonText::appendNumber(buffer_, values[i]);
        }
        buffer_ += ']';
    }
    void appendTriple(const V3& c)
    {
        buffer_ += '[';
        JsonText::appendNumber(buffer_, static_cast<double>(c.x));
        buffer_ += ',';
        JsonText::appendNumber(buffer_, static_cast<double>(c.y));
        buffer_ += ',';
        JsonText::appendNumber(buffer_, static_cast<double>(c.z));
        buffer_ += ']';
    }

    std::string& buffer_;
    std::vector<Entry>& entries_;
    size_t start_ = 0;
    size_t valueStart_ = 0;
};

} // namespace

// ---- Converters ------------------------------------------------------------

String S::automaticRegistrationMethodToString(AppInterface::AUTOMATIC_REGISTRATION_METHOD method)
{
    for (const auto& row : automaticRegistrationMethods)
        if (row.value == method)
            return row.text;
    return {};
}

bool S::fromStringToAutomaticRegistrationMethod(const String& text, AppInterface::AUTOMATIC_REGISTRATION_METHOD& method)
{
    for (const auto& row : automaticRegistrationMethods) {
        if (text.compareEquality(row.text)) {
            method = row.value;
            return true;
        }
    }
    return false;
}

void S::convertNavigationModeEnum(int mode, String& out)
{
    out = mode == 0 ? JSON_ATTR_3DVIEW_DEFAULT_NM_FLY
        : mode == 1 ? JSON_ATTR_3DVIEW_DEFAULT_NM_EXAMINE
                    : JSON_ATTR_3DVIEW_DEFAULT_NM_SMART;
}

std::unique_ptr<IError> S::convertNavigationModeString(const String& textValue,
                                                       NavigationSettingsField::NAVIGATION_HANDLER& mode)
{
    if (textValue == JSON_ATTR_3DVIEW_DEFAULT_NM_SMART)
        mode = NavigationSettingsField::SMART;
    else if (textValue == JSON_ATTR_3DVIEW_DEFAULT_NM_FLY)
        mode = NavigationSettingsField::FLY;
    else if (textValue == JSON_ATTR_3DVIEW_DEFAULT_NM_EXAMINE)
        mode = NavigationSettingsField::EXAMINE;
    else
        return invalid(JSON_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE);
    return nullptr;
}

std::unique_ptr<IError> S::settingToVec3dfColor(const SettingsMap& settings, const String& key, RV_1_1::Vec3d<float>& out)
{
    auto it = settings.find(key);
    if (it == settings.end())
        return invalid(key);
    const Json::Value& value = it->second;
    if (!JsonTypes::isArrayOrNull(value) || value.size() != 3)
        return invalid(key);
    for (const Json::Value& element : value)
        if (!JsonTypes::isNumericOrBool(element))
            return invalid(key);
    out = {value[0].asFloat(), value[1].asFloat(), value[2].asFloat()};
    for (float c : {out.x, out.y, out.z})
        if (!(c >= 0.f && c <= 1.f))
            return invalid(key);
    return nullptr;
}

// ---- Password key ----------------------------------------------------------

std::unique_ptr<IError> S::readEncryptedAttribute(String& plainText, const Json::Value& value, const String& key) const
{
    if (!JsonTypes::isArrayOrNull(value))
        return invalid(key);
    Json::Value wrapped(Json::objectValue);
    wrapped[key.stringUTF8()] = value;
    std::vector<int> ints;
    if (JSONReader::read(wrapped, key.stringUTF8(), ints))
        return invalid(key);
    if (CryptoWrapper::decryptAESFromUI(plainText, ints) != 0)
        return invalid(key);
    return nullptr;
}

std::unique_ptr<IError> S::setEncryptedAttributeByAppSettings(const AppInterface& /*app*/, unsigned /*attribute*/,
                                                              SettingsMap& settings, const String& key) const
{
    // The stored password is never handed out: the settings object carries
    // the cipher of the empty text, in the array form a client writes back.
    std::vector<int> ints;
    if (CryptoWrapper::encryptAESForUI(ints, String()) != 0)
        return makeUnexpectedError("1af1d96f-e252-48ee-8022-9d336bee9a61");
    Json::Value wrapped(Json::objectValue);
    JSONWriter::write(wrapped, key.stringUTF8(), ints);
    settings[key] = wrapped[key.stringUTF8()];
    return nullptr;
}

void S::setEncryptedAttributeEmpty(SettingsMap& settings, const String& key) const
{
    std::vector<int> ints;
    CryptoWrapper::encryptAESForUI(ints, String());
    Json::Value wrapped(Json::objectValue);
    JSONWriter::write(wrapped, key.stringUTF8(), ints);
    settings[key] = wrapped[key.stringUTF8()];
}

// ---- Reading ---------------------------------------------------------------

std::unique_ptr<IError> S::getSettings(SettingsMap& settings, bool defaults) const
{
    MapSink sink(settings);
    if (!defaults)
        return readSettings(sink, nullptr);
    AppInterface fresh(0, nullptr);
    fresh.initialize(0, 0);
    return readSettings(sink, &fresh);
}

std::unique_ptr<IError> ISettingsService::getSettingsJson(std::vector<uint8_t>& json) const
{
    SettingsMap settings;
    if (auto error = getSettings(settings, false))
        return error;
    Json::Value object(Json::objectValue);
    for (auto& [key, value] : settings)
        object[key.stringUTF8()].swap(value);
    json = JsonToVector(object, false);
    return nullptr;
}

std::unique_ptr<IError> S::getSettingsJson(std::vector<uint8_t>& json) const
{
    TextSink sink;
    if (auto error = readSettings(sink, nullptr))
        return error;
    sink.finish(json);
    return nullptr;
}

std::unique_ptr<IError> S::readSettings(SettingsSink& out, const AppInterface* source) const
{
    if (!source) {
        source = getModels()->appInterface();
        if (!source)
            return makeUnexpectedError("89ab0594-02d6-465e-8134-edba51d5bda7");
    }
    const AppInterface& app = *source;
    ReadLock lock;

    auto lengthUnit = [&](const String& key, uint32_t number) {
        out.text(key, LengthUnitConverter::unitToAbbrev(attr<int>(app, number)));
    };
    lengthUnit(JSON_ATTR_GENERAL_LENGTH_UNIT, APP_ATTR_GENERAL_LENGTH_UNIT);
    lengthUnit(JSON_ATTR_GENERAL_SMALL_LENGTH_UNIT, APP_ATTR_GENERAL_SMALL_LENGTH_UNIT);
    String angle = AngleUnitConverter::unitToAbbrev(attr<int>(app, APP_ATTR_GENERAL_ANGLE_UNIT));
    if (angle == String(L"\u00B0"))
        out.utf8(JSON_ATTR_GENERAL_ANGLE_UNIT, "deg");
    else
        out.text(JSON_ATTR_GENERAL_ANGLE_UNIT, angle);
    out.text(JSON_ATTR_GENERAL_LANGUAGE, app.getLocale());
    out.flag(JSON_ATTR_GENERAL_LOG_ENABLE, attr<bool>(app, APP_ATTR_GENERAL_LOG_ENABLE));
    out.text(JSON_ATTR_GENERAL_LOG_FILES_FOLDER_PATH, attr<String>(app, APP_ATTR_GENERAL_LOG_FILES_FOLDER_PATH));
    out.text(JSON_ATTR_GENERAL_PROJECT_FOLDER_PATH, attr<String>(app, APP_ATTR_GENERAL_PROJECT_FOLDER_PATH));
    out.text(JSON_ATTR_GENERAL_TEMP_FOLDER_PATH, attr<String>(app, APP_ATTR_GENERAL_TEMP_FOLDER_PATH));
    out.flag(JSON_ATTR_GENERAL_SHOW_SCANNING_CATEGORY, attr<bool>(app, APP_ATTR_GENERAL_SHOW_SCANNING_CATEGORY));
    out.flag(JSON_ATTR_GENERAL_UPDATE_CHECK_ENABLED, attr<int>(app, APP_ATTR_GENERAL_UPDATE_CHECK_ENABLED) == 1);
    const int usage = attr<int>(app, APP_ATTR_GENERAL_SEND_USAGE_DATA);
    out.flag(JSON_ATTR_GENERAL_SEND_USAGE_DATA, usage == 1);
    out.flag(JSON_ATTR_GENERAL_QUERY_SEND_USAGE_DATA, usage == -1);
    lengthUnit(JSON_ATTR_IMPORT_LENGTH_UNIT, APP_ATTR_IMPORT_LENGTH_UNIT);
    out.text(JSON_ATTR_EXPORT_LENGTH_UNIT, LengthUnitConverter::unitToAbbrev(app.getExportSettings().lengthUnit));

    if (auto preprocess = app.getPreprocessSettings())
        out.attributes(*preprocess, PreprocessSettings::attributeDefs());

    out.numbers(JSON_ATTR_TARGET_DETECTION_SPHERE_RADII, attr<std::vector<double>>(app, APP_ATTR_TARGET_DETECTION_SPHERE_RADII));
    out.numbers(JSON_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII,
                attr<std::vector<double>>(app, APP_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII));

    if (auto reg = app.getRegSettings()) {
        out.flag(JSON_ATTR_REGISTRATION_AUTOCLUSTERING_ENABLED, reg->getUseAutoClustering());
        out.flag(JSON_ATTR_REGISTRATION_INCINOMETER_ENABLED, reg->getUseInclinometer());
        out.flag(JSON_ATTR_REGISTRATION_COMPASS_ENABLED, reg->getUseCompass());
        out.flag(JSON_ATTR_REGISTRATION_MOVE_CLUSTERS_TO_CENTER_SCANS, reg->getMoveClustersToCenterScans());
        out.number(JSON_ATTR_REGISTRATION_SUBSAMPLING_C2C, reg->getSubsamplingC2C());
        out.integer(JSON_ATTR_REGISTRATION_MAX_ITERATIONS_C2C, reg->getMaxIterationsC2C());
        out.number(JSON_ATTR_REGISTRATION_MAX_SEARCH_DISTANCE_C2C, reg->getMaxSearchRadiusC2C());
        out.flag(JSON_ATTR_REGISTRATION_CALCULATE_TARGET_STATISTICS_C2C, reg->getCalcTargetStatisticsC2C());
        out.flag(JSON_ATTR_REGISTRATION_CALCULATE_TARGET_STATISTICS_TVB, reg->getCalcTargetStatisticsTVB());
        out.number(JSON_ATTR_REGISTRATION_SUBSAMPLING_TVB, reg->getSubsamplingTVB());
        out.number(JSON_ATTR_REGISTRATION_RELIABILITY_TVB, reg->getReliabilityTVB());
        out.flag(JSON_ATTR_REGISTRATION_USE_SCANPOSITIONS_TB, reg->getUseScanPositionsTB());
        out.flag(JSON_ATTR_REGISTRATION_FORCE_CORR_TB, reg->getForceCorrByNameTB());
        out.flag(JSON_ATTR_REGISTRATION_USE_CHECKERBOARD_NORMALS_TB, reg->getUseCheckerboardNormalsTB());
        out.flag(JSON_ATTR_REGISTRATION_CALC_POINT_STATS_TB, reg->getCalcScanPointBasedStatsTB());
        out.number(JSON_ATTR_REGISTRATION_TARGET_DISTR_TB, reg->getTargetDistrThresholdTB());
        out.number(JSON_ATTR_REGISTRATION_REPORT_POINT_ERROR_GOOD, reg->getReportPointErrorGood());
        out.number(JSON_ATTR_REGISTRATION_REPORT_POINT_ERROR_BAD, reg->getReportPointErrorBad());
        out.number(JSON_ATTR_REGISTRATION_REPORT_OVERLAP_GOOD, reg->getReportOverlapGood());
        out.number(JSON_ATTR_REGISTRATION_REPORT_OVERLAP_BAD, reg->getReportOverlapBad());
        const String* const reportKeys[] = {
            &JSON_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD,
            &JSON_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_BAD,
            &JSON_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_GOOD,
            &JSON_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_BAD,
            &JSON_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_GOOD,
            &JSON_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_BAD,
            &JSON_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_GOOD,
            &JSON_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_BAD,
        };
        uint32_t number = REG_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD;
        for (const String* key : reportKeys)
            out.number(*key, attr<double>(*reg, number++));
    }

    out.text(JSON_ATTR_AUTOMATIC_REGISTRATION_METHOD, automaticRegistrationMethodToString(
        static_cast<AppInterface::AUTOMATIC_REGISTRATION_METHOD>(attr<int>(app, APP_ATTR_AUTOMATIC_REGISTRATION_METHOD))));
    out.flag(JSON_ATTR_MANUAL_REGISTRATION_PERFORM_C2C, attr<bool>(app, APP_ATTR_MANUAL_REGISTRATION_PERFORM_C2C));
    out.flag(JSON_ATTR_3DVIEW_SUPERSAMPLING, attr<int>(app, APP_ATTR_3DVIEW_SUPERSAMPLING) != 0);
    out.flag(JSON_ATTR_3DVIEW_GAP_FILLING, attr<bool>(app, APP_ATTR_3DVIEW_GAP_FILLING));
    out.flag(JSON_ATTR_3DVIEW_CLEAR_VIEW, attr<int>(app, APP_ATTR_3DVIEW_CLEAR_VIEW) != 0);
    out.flag(JSON_ATTR_3DVIEW_USE_ENVIRONMENTMAP, attr<bool>(app, APP_ATTR_3DVIEW_USE_ENVIRONMENTMAP));
    out.text(JSON_ATTR_3DVIEW_ENVIRONMENTMAP_PATH, attr<String>(app, APP_ATTR_3DVIEW_ENVIRONMENTMAP_PATH));
    out.utf8(JSON_ATTR_3DVIEW_BACKGROUND_COLOR_TOP,
             JsonColorUtil::toJson(attr<V3>(app, APP_ATTR_3DVIEW_BACKGROUND_COLOR_TOP)).asString());
    out.utf8(JSON_ATTR_3DVIEW_BACKGROUND_COLOR_BOTTOM,
             JsonColorUtil::toJson(attr<V3>(app, APP_ATTR_3DVIEW_BACKGROUND_COLOR_BOTTOM)).asString());
    out.flag(JSON_ATTR_3DVIEW_STEREO_ENABLED, attr<bool>(app, APP_ATTR_3DVIEW_STEREO_ENABLED));
    out.number(JSON_ATTR_3DVIEW_STEREO_EYE_SEPARATION, attr<double>(app, APP_ATTR_3DVIEW_STEREO_EYE_SEPARATION));
    out.flag(JSON_ATTR_OPEN_EXPLORE_VIEW, attr<bool>(app, APP_ATTR_OPEN_EXPLORE_VIEW));
    out.flag(JSON_ATTR_VIEW_OVERALL_DISTANCE, attr<bool>(app, APP_ATTR_VIEW_OVERALL_DISTANCE));
    out.flag(JSON_ATTR_VIEW_HORIZONTAL_DISTANCE, attr<bool>(app, APP_ATTR_VIEW_HORIZONTAL_DISTANCE));
    out.flag(JSON_ATTR_VIEW_VERTICAL_DISTANCE, attr<bool>(app, APP_ATTR_VIEW_VERTICAL_DISTANCE));

    auto nav = getNavigationSettings(app, true);
    if (!nav)
        return makeUnexpectedError("ff9e041e-5e8b-468e-819a-94a8b9abb957");
    String mode;
    convertNavigationModeEnum(attr<int>(*nav, NAV_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE), mode);
    out.text(JSON_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE, mode);
    out.flag(JSON_ATTR_3DVIEW_INVERT_MOUSEWHEEL, attr<bool>(*nav, NAV_ATTR_3DVIEW_INVERT_MOUSEWHEEL));
    out.flag(JSON_ATTR_3DVIEW_USE_POSITIONAL_ZOOM, attr<bool>(*nav, NAV_ATTR_3DVIEW_USE_POSITIONAL_ZOOM));
    out.number(JSON_ATTR_3DVIEW_DEFAULT_SPEED, attr<double>(*nav, NAV_ATTR_3DVIEW_DEFAULT_SPEED));
    out.number(JSON_ATTR_3DVIEW_ACCELERATED_SPEED, attr<double>(*nav, NAV_ATTR_3DVIEW_ACCELERATED_SPEED));

    out.flag(JSON_ATTR_LOADED_SCAN_REPLACES_SPC, attr<bool>(app, APP_ATTR_LOADED_SCAN_REPLACES_SPC));
    out.integer(JSON_ATTR_VIEW_SCAN_LOAD_BEHAVIOR, attr<int>(app, APP_ATTR_VIEW_SCAN_LOAD_BEHAVIOR));
    out.text(JSON_ATTR_TESSEL_SUBDOMAIN, attr<String>(app, APP_ATTR_TESSEL_SUBDOMAIN));
    out.text(JSON_ATTR_TESSEL_DOMAIN, attr<String>(app, APP_ATTR_TESSEL_DOMAIN));
    out.text(JSON_ATTR_TESSEL_USERNAME, attr<String>(app, APP_ATTR_TESSEL_USERNAME));
    // The stored password is never handed out: the settings object carries
    // the cipher of the empty text, in the array form a client writes back
    // (an empty array when even that can't be made).
    std::vector<int> emptyCipher;
    if (CryptoWrapper::encryptAESForUI(emptyCipher, String()) != 0) {
        emptyCipher.clear();
        CryptoWrapper::encryptAESForUI(emptyCipher, String());
    }
    out.integers(JSON_ATTR_TESSEL_PASSWORD_CIPHER, emptyCipher);
    out.flag(JSON_ATTR_PROJECT_SELECTOR_DISPLAY_TILES, attr<bool>(app, APP_ATTR_PROJECT_SELECTOR_DISPLAY_TILES));
    out.text(JSON_ATTR_A_ONSITE_COMP_PATH, attr<String>(app, APP_ATTR_A_ONSITE_COMP_PATH));
    out.triple(JSON_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR, attr<V3>(app, APP_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR));
    out.triple(JSON_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR, attr<V3>(app, APP_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR));
    out.triple(JSON_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR, attr<V3>(app, APP_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR));
    out.flag(JSON_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED,
             attr<bool>(app, APP_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED));
    out.flag(JSON_ATTR_MANUAL_TEST, attr<bool>(app, APP_ATTR_MANUAL_TEST));
    out.texts(JSON_ATTR_SCANNER_IP_ADDRESSES, attr<std::vector<String>>(app, APP_ATTR_SCANNER_IP_ADDRESSES));
    return nullptr;
}

// ---- Changing --------------------------------------------------------------

std::unique_ptr<IError> S::prepareSettingChange(const SettingsMap& request, SettingChanges& changes) const
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("978836b2-986e-4dcd-a55c-91bfbb92f7ac");

    auto valueOf = [&request](const String& key) -> const Json::Value* {
        auto it = request.find(key);
        return it == request.end() ? nullptr : &it->second;
    };
    auto add = [&changes](const String& key, std::function<void()> step) {
        changes.emplace_back(key.stringUTF8(), std::move(step));
    };
    auto lengthUnit = [&](const String& key, uint32_t number) -> std::unique_ptr<IError> {
        const Json::Value* v = valueOf(key);
        if (!v)
            return nullptr;
        if (!v->isString())
            return invalid(key);
        const int unit = LengthUnitConverter::abbrevToUnit(String::fromUTF8(v->asString()));
        if (unit < 0 || unit >= 9)
            return invalid(key);
        if (number)
            add(key, write(app, number, unit));
        else
            add(key, [app, unit]() {
                ExportSettings settings = app->getExportSettings();
                settings.lengthUnit = unit;
                app->setExportSettings(settings);
            });
        return nullptr;
    };
    auto flag = [&](const String& key, std::function<void(bool)> apply) -> std::unique_ptr<IError> {
        const Json::Value* v = valueOf(key);
        if (!v)
            return nullptr;
        if (!v->isBool())
            return invalid(key);
        const bool on = v->asBool();
        add(key, [apply, on]() { apply(on); });
        return nullptr;
    };
    auto boolAttr = [&](const String& key, uint32_t number) {
        return flag(key, [app, number](bool on) { write(app, number, on)(); });
    };
    auto intFlagAttr = [&](const String& key, uint32_t number) {
        return flag(key, [app, number](bool on) { write(app, number, on ? 1 : 0)(); });
    };
    // A renderer feature: true only when the machine has it.
    auto feature = [&](const String& key, bool available, uint32_t number, bool asInt) -> std::unique_ptr<IError> {
        const Json::Value* v = valueOf(key);
        if (v && v->isBool() && v->asBool() && !available)
            return unsupported(key);
        return asInt ? intFlagAttr(key, number) : boolAttr(key, number);
    };
    auto folder = [&](const String& key, uint32_t number, bool onlyWhenChanged) -> std::unique_ptr<IError> {
        const Json::Value* v = valueOf(key);
        if (!v)
            return nullptr;
        String path;
        bool writable = false;
        if (!usableFolder(*v, path, writable) || !writable)
            return invalid(key);
        add(key, [app, number, path, onlyWhenChanged]() {
            if (onlyWhenChanged && attr<String>(*app, number).compare(path) == 0)
                return;
            write(app, number, path)();
        });
        return nullptr;
    };
    auto textAttr = [&](const String& key, uint32_t number) -> std::unique_ptr<IError> {
        const Json::Value* v = valueOf(key);
        if (!v)
            return nullptr;
        if (!v->isString())
            return invalid(key);
        add(key, write(app, number, String::fromUTF8(v->asString())));
        return nullptr;
    };
    // A number (booleans count when `boolCounts`) in [low, high] (open at the low end when `openLow`).
    auto number = [&](const String& key, bool boolCounts, double low, double high, bool openLow,
                      std::function<void(double)> apply) -> std::unique_ptr<IError> {
        const Json::Value* v = valueOf(key);
        if (!v)
            return nullptr;
        if (!(boolCounts ? JsonTypes::isNumericOrBool(*v) : v->isNumeric()))
            return invalid(key);
        const double d = v->asDouble();
        if (!(openLow ? d > low : d >= low) || !(d <= high))
            return invalid(key);
        add(key, [apply, d]() { apply(d); });
        return nullptr;
    };
    auto list = [&](const String& key, uint32_t number, auto element) -> std::unique_ptr<IError> {
        const Json::Value* v = valueOf(key);
        if (!v)
            return nullptr;
        if (!JsonTypes::isArrayOrNull(*v))
            return invalid(key);
        Json::Value wrapped(Json::objectValue);
        wrapped[key.stringUTF8()] = *v;
        std::vector<decltype(element)> values;
        if (JSONReader::read(wrapped, key.stringUTF8(), values))
            return invalid(key);
        add(key, write(app, number, values));
        return nullptr;
    };
    auto navigation = [app]() { return getNavigationSettings(*app, true); };

#define YX_CHECK(expr)                                                                                        \
    do {                                                                                                      \
        if (auto error_ = (expr))                                                                             \
            return error_;                                                                                    \
    } while (0)

    constexpr double inf = std::numeric_limits<double>::infinity();

    YX_CHECK(lengthUnit(JSON_ATTR_GENERAL_LENGTH_UNIT, APP_ATTR_GENERAL_LENGTH_UNIT));
    YX_CHECK(lengthUnit(JSON_ATTR_GENERAL_SMALL_LENGTH_UNIT, APP_ATTR_GENERAL_SMALL_LENGTH_UNIT));
    if (const Json::Value* v = valueOf(JSON_ATTR_GENERAL_ANGLE_UNIT)) {
        if (!v->isString())
            return invalid(JSON_ATTR_GENERAL_ANGLE_UNIT);
        int unit = 0;
        if (v->asString() != "deg") {
            unit = AngleUnitConverter::abbrevToUnit(String::fromUTF8(v->asString()));
            if (unit < 0 || unit >= 3)
                return invalid(JSON_ATTR_GENERAL_ANGLE_UNIT);
        }
        add(JSON_ATTR_GENERAL_ANGLE_UNIT, write(app, APP_ATTR_GENERAL_ANGLE_UNIT, unit));
    }
    if (const Json::Value* v = valueOf(JSON_ATTR_GENERAL_LANGUAGE)) {
        if (!v->isString() || !app->isValidLocale(String::fromUTF8(v->asString())))
            return invalid(JSON_ATTR_GENERAL_LANGUAGE);
        const String locale = String::fromUTF8(v->asString());
        add(JSON_ATTR_GENERAL_LANGUAGE, [app, locale]() { app->setLocale(locale); });
    }
    YX_CHECK(flag(JSON_ATTR_GENERAL_LOG_ENABLE, [app](bool on) {
        AllocMainAll again; // nested inside the lock the apply phase holds
        again.acquireLocks();
        write(app, APP_ATTR_GENERAL_LOG_ENABLE, on)();
        again.releaseLocks();
    }));
    YX_CHECK(folder(JSON_ATTR_GENERAL_LOG_FILES_FOLDER_PATH, APP_ATTR_GENERAL_LOG_FILES_FOLDER_PATH, true));
    YX_CHECK(folder(JSON_ATTR_GENERAL_PROJECT_FOLDER_PATH, APP_ATTR_GENERAL_PROJECT_FOLDER_PATH, false));
    YX_CHECK(folder(JSON_ATTR_GENERAL_TEMP_FOLDER_PATH, APP_ATTR_GENERAL_TEMP_FOLDER_PATH, false));
    YX_CHECK(boolAttr(JSON_ATTR_GENERAL_SHOW_SCANNING_CATEGORY, APP_ATTR_GENERAL_SHOW_SCANNING_CATEGORY));
    YX_CHECK(intFlagAttr(JSON_ATTR_GENERAL_UPDATE_CHECK_ENABLED, APP_ATTR_GENERAL_UPDATE_CHECK_ENABLED));
    YX_CHECK(intFlagAttr(JSON_ATTR_GENERAL_SEND_USAGE_DATA, APP_ATTR_GENERAL_SEND_USAGE_DATA));
    // "NeedQuerySendUsageData" is read only: never prepared.
    YX_CHECK(lengthUnit(JSON_ATTR_IMPORT_LENGTH_UNIT, APP_ATTR_IMPORT_LENGTH_UNIT));
    YX_CHECK(lengthUnit(JSON_ATTR_EXPORT_LENGTH_UNIT, 0));

    RV_1_1::SmartPtr<PreprocessSettings> preprocess = app->getPreprocessSettings();
    if (!preprocess)
        return makeUnexpectedError("6ae8c3ca-ff13-41b0-8b15-feb2366df271");
    {
        using P = PreprocessSettings;
        const std::pair<const std::string*, P::Prepare> rows[] = {
            {&P::JSON_ATTR_PROCESS_REGISTRATION, &P::prepareUpdateAutoRegAfterProcess},
            {&P::JSON_ATTR_PROCESS_FIND_CHECKERBOARDS, &P::prepareUpdateFindCheckerboards},
            {&P::JSON_ATTR_PROCESS_FIND_SPHERES, &P::prepareUpdateFindSpheres},
            {&P::JSON_ATTR_PROCESS_FIND_PLANES, &P::prepareUpdateFindPlanes},
            {&P::JSON_ATTR_PROCESS_FIND_MARKER, &P::prepareUpdateFindMarker},
            {&P::JSON_ATTR_PROCESS_APPLY_PICTURES, &P::prepareUpdateApplyPictures},
            {&P::JSON_ATTR_PROCESS_ENABLE_LIHDR, &P::prepareUpdateEnableLiHDR},
            {&P::JSON_ATTR_PROCESS_CREATE_SCAN_POINT_CLOUDS, &P::prepareUpdateCreateScanPointClouds},
            {&P::JSON_ATTR_PROCESS_FILTER_DISTANCE, &P::prepareUpdateApplyDistanceFilter},
            {&P::JSON_ATTR_PROCESS_FILTER_DISTANCE_MIN, &P::prepareUpdateDistanceFilterMinDist},
            {&P::JSON_ATTR_PROCESS_FILTER_DISTANCE_MAX, &P::prepareUpdateDistanceFilterMaxDist},
            {&P::JSON_ATTR_PROCESS_FILTER_DARKPOINT, &P::prepareUpdateApplyDarkPointFilter},
            {&P::JSON_ATTR_PROCESS_FILTER_DARKPOINT_REFLECTANCE_THRESHOLD, &P::prepareUpdateDarkPointFilterReflThreshold},
            {&P::JSON_ATTR_PROCESS_FILTER_STRAY, &P::prepareUpdateApplyStrayPointFilter},
            {&P::JSON_ATTR_PROCESS_FILTER_STRAY_GRID_SIZE, &P::prepareUpdateStrayPointFilterGridSize},
            {&P::JSON_ATTR_PROCESS_FILTER_STRAY_DISTANCE_THRESHOLD, &P::prepareUpdateStrayPointFilterDistance},
            {&P::JSON_ATTR_PROCESS_FILTER_STRAY_ALLOCATION_THRESHOLD, &P::prepareUpdateStrayPointFilterAllocation},
            {&P::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT, &P::prepareUpdateApplyOldEdgeArtifactFilter},
            {&P::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_GRID_SIZE, &P::prepareUpdateOldEdgeArtifactFilterGridSize},
            {&P::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_DISTANCE_THRESHOLD,
             &P::prepareUpdateOldEdgeArtifactFilterDistance},
            {&P::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_ALLOCATION_THRESHOLD,
             &P::prepareUpdateOldEdgeArtifactFilterAllocation},
            {&P::JSON_ATTR_PROCESS_FILTER_EDGE_ARTIFACT, &P::prepareUpdateApplyEdgeArtifactFilter},
        };
        for (const auto& [key, prepare] : rows)
            if (const Json::Value* v = valueOf(String::fromUTF8(*key)))
                YX_CHECK(prepare(*v, *key, preprocess, changes));
    }

    YX_CHECK(list(JSON_ATTR_TARGET_DETECTION_SPHERE_RADII, APP_ATTR_TARGET_DETECTION_SPHERE_RADII, double()));
    YX_CHECK(list(JSON_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII, APP_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII,
                  double()));

    RV_1_1::SmartPtr<RegSettings> reg = app->getRegSettings();
    if (reg) {
        using R = RegSettings;
        const std::pair<const String*, R::Prepare> rows[] = {
            {&JSON_ATTR_REGISTRATION_AUTOCLUSTERING_ENABLED, &R::prepareUpdateAutoClustering},
            {&JSON_ATTR_REGISTRATION_INCINOMETER_ENABLED, &R::prepareUpdateInclinometer},
            {&JSON_ATTR_REGISTRATION_COMPASS_ENABLED, &R::prepareUpdateCompass},
            {&JSON_ATTR_REGISTRATION_MOVE_CLUSTERS_TO_CENTER_SCANS, &R::prepareUpdateMoveClustersToCenterScans},
            {&JSON_ATTR_REGISTRATION_SUBSAMPLING_C2C, &R::prepareUpdateSubsamplingC2C},
            {&JSON_ATTR_REGISTRATION_MAX_ITERATIONS_C2C, &R::prepareMaxIterationsC2C},
            {&JSON_ATTR_REGISTRATION_MAX_SEARCH_DISTANCE_C2C, &R::prepareMaxSearchRadiusC2C},
            {&JSON_ATTR_REGISTRATION_CALCULATE_TARGET_STATISTICS_C2C, &R::prepareCalcTargetStatisticsC2C},
            {&JSON_ATTR_REGISTRATION_CALCULATE_TARGET_STATISTICS_TVB, &R::prepareCalcTargetStatisticsTVB},
            {&JSON_ATTR_REGISTRATION_SUBSAMPLING_TVB, &R::prepareUpdateSubsamplingTVB},
            {&JSON_ATTR_REGISTRATION_RELIABILITY_TVB, &R::prepareUpdateReliabilityTVB},
            {&JSON_ATTR_REGISTRATION_USE_SCANPOSITIONS_TB, &R::prepareUpdateUseScanPositionsTB},
            {&JSON_ATTR_REGISTRATION_FORCE_CORR_TB, &R::prepareUpdateForceCorrByNameTB},
            {&JSON_ATTR_REGISTRATION_USE_CHECKERBOARD_NORMALS_TB, &R::prepareUpdateUseCheckerboardNormalsTB},
            {&JSON_ATTR_REGISTRATION_CALC_POINT_STATS_TB, &R::prepareUpdateCalcScanPointBasedStats},
            {&JSON_ATTR_REGISTRATION_TARGET_DISTR_TB, &R::prepareUpdateTargetDistrThresholdTB},
        };
        for (const auto& [key, prepare] : rows)
            if (const Json::Value* v = valueOf(*key))
                YX_CHECK(prepare(*v, changes, reg, key->stringUTF8()));
    }

    if (const Json::Value* v = valueOf(JSON_ATTR_AUTOMATIC_REGISTRATION_METHOD)) {
        AppInterface::AUTOMATIC_REGISTRATION_METHOD method{};
        if (!v->isString() || !fromStringToAutomaticRegistrationMethod(String::fromUTF8(v->asString()), method))
            return invalid(JSON_ATTR_AUTOMATIC_REGISTRATION_METHOD);
        add(JSON_ATTR_AUTOMATIC_REGISTRATION_METHOD, write(app, APP_ATTR_AUTOMATIC_REGISTRATION_METHOD, int(method)));
    }
    YX_CHECK(boolAttr(JSON_ATTR_MANUAL_REGISTRATION_PERFORM_C2C, APP_ATTR_MANUAL_REGISTRATION_PERFORM_C2C));

    if (reg) {
        constexpr double pi = 3.141592653589793;
        const struct {
            const String* key;
            double high;
        } reports[] = {
            {&JSON_ATTR_REGISTRATION_REPORT_POINT_ERROR_GOOD, inf},
            {&JSON_ATTR_REGISTRATION_REPORT_POINT_ERROR_BAD, inf},
            {&JSON_ATTR_REGISTRATION_REPORT_OVERLAP_GOOD, 1.0},
            {&JSON_ATTR_REGISTRATION_REPORT_OVERLAP_BAD, 1.0},
            {&JSON_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD, inf},
            {&JSON_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_BAD, inf},
            {&JSON_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_GOOD, inf},
            {&JSON_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_BAD, inf},
            {&JSON_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_GOOD, inf},
            {&JSON_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_BAD, inf},
            {&JSON_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_GOOD, pi},
            {&JSON_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_BAD, pi},
        };
        uint32_t attribute = REG_ATTR_REGISTRATION_REPORT_POINT_ERROR_GOOD;
        for (const auto& row : reports) {
            const uint32_t n = attribute++;
            YX_CHECK(number(*row.key, false, 0.0, row.high, false, [reg, n](double d) { write(reg, n, d)(); }));
        }
    }

    YX_CHECK(feature(JSON_ATTR_3DVIEW_SUPERSAMPLING, Ri3d::GLRender3D::staticIsSuperSamplingAvailable(),
                     APP_ATTR_3DVIEW_SUPERSAMPLING, true));
    YX_CHECK(feature(JSON_ATTR_3DVIEW_GAP_FILLING, Ri3d::GLRender3D::staticIsGapfillerAvailable(),
                     APP_ATTR_3DVIEW_GAP_FILLING, false));
    YX_CHECK(feature(JSON_ATTR_3DVIEW_CLEAR_VIEW, Ri3d::GLRender3D::staticIsClearViewPostProcessAvailable(),
                     APP_ATTR_3DVIEW_CLEAR_VIEW, true));
    YX_CHECK(boolAttr(JSON_ATTR_3DVIEW_USE_ENVIRONMENTMAP, APP_ATTR_3DVIEW_USE_ENVIRONMENTMAP));
    if (const Json::Value* v = valueOf(JSON_ATTR_3DVIEW_ENVIRONMENTMAP_PATH)) {
        const String& key = JSON_ATTR_3DVIEW_ENVIRONMENTMAP_PATH;
        RV_1_1::File file;
        if (!v->isString() || !RV_1_1::File::fromString(String::fromUTF8(v->asString()), file))
            return invalid(key);
        const bool isDefault = file.getName() == EnvironmentMap::DEFAULT_ENVIRONMENT_MAP_NAME;
        if (!file.exists() && !isDefault)
            return invalid(key);
        if (!isDefault && !ImageIO().loadImage(file.path()))
            return invalid(key);
        const String path = file.path();
        add(key, [app, path]() {
            write(app, APP_ATTR_3DVIEW_ENVIRONMENTMAP_PATH, path)();
            if (Ri3d::_3ModelContext* context = Ri3d::_3Models::theContext())
                context->getEnvironmentMapTexture(true);
        });
    }
    for (const auto& [key, n] : {std::pair{&JSON_ATTR_3DVIEW_BACKGROUND_COLOR_TOP, APP_ATTR_3DVIEW_BACKGROUND_COLOR_TOP},
                                 std::pair{&JSON_ATTR_3DVIEW_BACKGROUND_COLOR_BOTTOM, APP_ATTR_3DVIEW_BACKGROUND_COLOR_BOTTOM}}) {
        if (const Json::Value* v = valueOf(*key)) {
            if (!JsonColorUtil::validate(*v))
                return invalid(*key);
            add(*key, write(app, n, JsonColorUtil::parseAsRGB(*v)));
        }
    }
    YX_CHECK(feature(JSON_ATTR_3DVIEW_STEREO_ENABLED, Ri3d::GLRender3D::staticIsStereoAvailable(),
                     APP_ATTR_3DVIEW_STEREO_ENABLED, false));
    YX_CHECK(number(JSON_ATTR_3DVIEW_STEREO_EYE_SEPARATION, true, 0.0, 1.0, false,
                    [app](double d) { write(app, APP_ATTR_3DVIEW_STEREO_EYE_SEPARATION, d)(); }));
    YX_CHECK(boolAttr(JSON_ATTR_OPEN_EXPLORE_VIEW, APP_ATTR_OPEN_EXPLORE_VIEW));

    if (const Json::Value* v = valueOf(JSON_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE)) {
        if (!v->isString())
            return invalid(JSON_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE);
        NavigationSettingsField::NAVIGATION_HANDLER mode{};
        YX_CHECK(convertNavigationModeString(String::fromUTF8(v->asString()), mode));
        auto nav = navigation();
        if (!nav)
            return makeUnexpectedError("66eda798-80f5-4ee8-bc81-102223f338c2");
        add(JSON_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE, write(nav, NAV_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE, int(mode)));
    }
    const struct {
        const String* key;
        uint32_t attribute;
        bool isFlag;
        const char* siteId;
    } navRows[] = {
        {&JSON_ATTR_3DVIEW_INVERT_MOUSEWHEEL, NAV_ATTR_3DVIEW_INVERT_MOUSEWHEEL, true, "f39a923c-1cb4-480a-a3ae-d774e1adb332"},
        {&JSON_ATTR_3DVIEW_USE_POSITIONAL_ZOOM, NAV_ATTR_3DVIEW_USE_POSITIONAL_ZOOM, true, "69a5c4fb-c999-4073-bffc-fc319e318a78"},
        {&JSON_ATTR_3DVIEW_DEFAULT_SPEED, NAV_ATTR_3DVIEW_DEFAULT_SPEED, false, "d15b47f3-b957-4b7f-93cb-669e1ef72a3e"},
        {&JSON_ATTR_3DVIEW_ACCELERATED_SPEED, NAV_ATTR_3DVIEW_ACCELERATED_SPEED, false, "325fa23c-ed4f-4465-8f3e-1e180477a4d9"},
    };
    for (const auto& row : navRows) {
        const Json::Value* v = valueOf(*row.key);
        if (!v)
            continue;
        if (row.isFlag ? !v->isBool() : !JsonTypes::isNumericOrBool(*v))
            return invalid(*row.key);
        if (!row.isFlag && !(v->asDouble() > 0.0))
            return invalid(*row.key);
        auto nav = navigation();
        if (!nav)
            return makeUnexpectedError(row.siteId);
        if (row.isFlag)
            add(*row.key, write(nav, row.attribute, v->asBool()));
        else
            add(*row.key, write(nav, row.attribute, v->asDouble()));
    }

    YX_CHECK(boolAttr(JSON_ATTR_LOADED_SCAN_REPLACES_SPC, APP_ATTR_LOADED_SCAN_REPLACES_SPC));
    if (const Json::Value* v = valueOf(JSON_ATTR_VIEW_SCAN_LOAD_BEHAVIOR)) {
        int behaviour = 0;
        // Outside the 32-bit range the value has no integer form: refused, not converted.
        if (!JsonTypes::isNumericOrBool(*v) || !JsonTypes::toInt32(*v, behaviour) || behaviour < 0)
            return invalid(JSON_ATTR_VIEW_SCAN_LOAD_BEHAVIOR);
        add(JSON_ATTR_VIEW_SCAN_LOAD_BEHAVIOR, write(app, APP_ATTR_VIEW_SCAN_LOAD_BEHAVIOR, behaviour));
    }
    YX_CHECK(textAttr(JSON_ATTR_TESSEL_SUBDOMAIN, APP_ATTR_TESSEL_SUBDOMAIN));
    YX_CHECK(textAttr(JSON_ATTR_TESSEL_DOMAIN, APP_ATTR_TESSEL_DOMAIN));
    YX_CHECK(textAttr(JSON_ATTR_TESSEL_USERNAME, APP_ATTR_TESSEL_USERNAME));
    if (const Json::Value* v = valueOf(JSON_ATTR_TESSEL_PASSWORD_CIPHER)) {
        String password;
        YX_CHECK(readEncryptedAttribute(password, *v, JSON_ATTR_TESSEL_PASSWORD_CIPHER));
        // The empty text is what reading answers, so a client writing back
        // what it read leaves the stored password as it is.
        add(JSON_ATTR_TESSEL_PASSWORD_CIPHER, [app, password]() {
            if (!password.isEmpty())
                app->setEncryptedAttrValue(APP_ATTR_TESSEL_PASSWORD_CIPHER, password);
        });
    }
    YX_CHECK(boolAttr(JSON_ATTR_VIEW_OVERALL_DISTANCE, APP_ATTR_VIEW_OVERALL_DISTANCE));
    YX_CHECK(boolAttr(JSON_ATTR_VIEW_HORIZONTAL_DISTANCE, APP_ATTR_VIEW_HORIZONTAL_DISTANCE));
    YX_CHECK(boolAttr(JSON_ATTR_VIEW_VERTICAL_DISTANCE, APP_ATTR_VIEW_VERTICAL_DISTANCE));
    YX_CHECK(boolAttr(JSON_ATTR_PROJECT_SELECTOR_DISPLAY_TILES, APP_ATTR_PROJECT_SELECTOR_DISPLAY_TILES));
    YX_CHECK(folder(JSON_ATTR_A_ONSITE_COMP_PATH, APP_ATTR_A_ONSITE_COMP_PATH, false));
    for (const auto& [key, n] :
         {std::pair{&JSON_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR, APP_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR},
          std::pair{&JSON_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR, APP_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR},
          std::pair{&JSON_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR, APP_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR}}) {
        if (!valueOf(*key))
            continue;
        RV_1_1::Vec3d<float> color;
        YX_CHECK(settingToVec3dfColor(request, *key, color));
        add(*key, write(app, n, color));
    }
    YX_CHECK(boolAttr(JSON_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED, APP_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED));
    YX_CHECK(boolAttr(JSON_ATTR_MANUAL_TEST, APP_ATTR_MANUAL_TEST));
    YX_CHECK(list(JSON_ATTR_SCANNER_IP_ADDRESSES, APP_ATTR_SCANNER_IP_ADDRESSES, String()));
#undef YX_CHECK
    return nullptr;
}

std::unique_ptr<IError> S::setSettings(const SettingsMap& request)
{
    SettingChanges changes;
    if (auto error = prepareSettingChange(request, changes))
        return error;
    std::unordered_set<std::string> prepared;
    for (const SettingChange& change : changes)
        prepared.insert(change.first);
    for (const auto& entry : request) {
        const std::string key = entry.first.stringUTF8();
        if (!prepared.count(key))
            return std::make_unique<InvalidElementError>(key);
    }
    if (changes.empty())
        return nullptr;
    AllocMainAll lock;
    lock.acquireLocks();
    for (const SettingChange& change : changes)
        change.second();
    lock.releaseLocks();
    // The changes stay applied in memory; a store that can't be written is reported.
    AppInterface* app = getModels()->appInterface();
    if (app && !app->storeSettings())
        return std::make_unique<WriteError>("settings");
    return nullptr;
}

// ---- Global reset ----------------------------------------------------------

std::unique_ptr<IError> S::globalReset()
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("95d58130-1ca6-48d2-b215-875bd25ee0e5");
    auto fresh = std::make_unique<AppInterface>(0, nullptr);
    fresh->initialize(0, 0);

    // The application's keys and the on-site compensation settings: only
    // sections of the settings store below a non-empty key path, never its root.
    if (std::shared_ptr<SettingsStore> store = app->getSettingsStore()) {
        const std::string appKey = app->getRegistryKeyPath().stringUTF8();
        if (!SettingsStore::normalizeKeyPath(appKey).empty()) {
            // Where the installation's services are (the news feed's address)
            // stays: it is what the running program goes on using.
            std::vector<std::pair<std::string, Json::Value>> kept;
            for (const std::string& name : AppInterface::installationSections()) {
                const std::string path = appKey + "\\" + name;
                Json::Value values = store->section(SettingsStore::CURRENT_USER, path);
                if (!values.empty())
                    kept.emplace_back(path, std::move(values));
            }
            store->deleteTree(SettingsStore::CURRENT_USER, appKey);
            store->deleteTree(SettingsStore::LOCAL_MACHINE, appKey);
            for (auto& [path, values] : kept)
                store->setSection(SettingsStore::CURRENT_USER, path, std::move(values));
        }
        store->deleteTree(SettingsStore::CURRENT_USER, kOnSiteCompensationKey);
        store->save();
    }
    // The application's keys are gone with its tree: the UI cipher goes back
    // to the built-in key at once, as it would after a restart.
    CryptoWrapper::setUiCipherKey({});

    app->setExportSettings(ExportSettings());
    app->setFirstExportObjectsSettings(ExportObjectsSettings());
    app->setSecondExportObjectsSettings(ExportObjectsSettings());
    app->setScanImportSettings(ScanImportSettings());
    app->importOptions = ImportOptions();
    app->setMeshImportSettings(MeshImportSettings());
    app->setDefaultFilterSettings(DefaultFilterSettings());

    {
        AllocMainAll lock;
        lock.acquireLocks();
        AttrCopyVisitor copy(app, 0xFFFFFFFFu);
        fresh->acceptVisitor(copy, true);
        // The dismissed news items are the user's too (a fresh interface has none).
        if (Attribute* dismissed = app->ensureAttribute(APP_ATTR_DISMISSED_NEWS))
            dismissed->setValue(DismissedNews());
        lock.releaseLocks();
    }

    AppObject* appObject = AppObject::theApp();
    if (!appObject)
        return makeUnexpectedError("a3f23cf4-47fe-4580-9f26-c860c7b7002d");
    if (RecentFileList* recent = appObject->getRecentFileList()) {
        // Every entry goes, also those after an empty one.
        recent->clear();
        recent->writeList();
    }
    AppInterface* ui = appObject->getAppInterface() ? appObject->getAppInterface() : app;
    ui->sendUiEvent("UpdateRecentFileList", {'{', '}'}, "application/json");

    app->onSettingsReset();
    PluginManager* plugins = PluginManager::the();
    if (!plugins)
        return makeUnexpectedError("190c35f5-56a3-41b3-89f1-133b1fc08f48");
    plugins->onSettingsReset();
    return nullptr;
}

} // namespace Yx
