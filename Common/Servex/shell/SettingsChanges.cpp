// Changing the settings: each key of a request checked, then all of them
// applied in the fixed order, or none.
#include "Servex/shell/SettingsService.h"

#include <any>
#include <limits>
#include <unordered_set>

#include "Host/app/AppAttributes.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/app/NewsAttributes.h"
#include "Host/app/SettingsSupport.h"
#include "Host/base/FileSystem.h"
#include "Host/base/Json.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/shell/SettingsParts.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

using S = SettingsService;
using RV_1_1::String;
using namespace SettingsParts;

namespace {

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

} // namespace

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
        const auto& rows = PreprocessSettings::keyTable();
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

} // namespace Yx
