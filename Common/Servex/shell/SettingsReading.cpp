// Reading the settings: every key of the settings object from the
// application, into a map (getSettings) or any other sink.
#include "Servex/shell/SettingsService.h"

#include "Host/app/AppAttributes.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/app/SettingsSupport.h"
#include "Host/base/Json.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/shell/SettingsParts.h"

namespace Yx {

using S = SettingsService;
using RV_1_1::String;
using namespace SettingsParts;

namespace {

// Holds the model lock for a consistent read, shared with other readers:
// the current context's lock, or with no project open the lock over all
// contexts. Writers take both (AllocMainAll), so either keeps them out.
class ReadLock {
public:
    // one_ covers the case of an open project. The body below adds the wider lock only if there is
    // no current context.
    ReadLock() : context_(getModelContext(~uint64_t(0))), one_(context_)
    {
        if (!context_) {
            // With no Models object either, no wide lock is taken, and all_ stays null so that the
            // destructor has nothing to undo.
            all_ = Models::list.load(std::memory_order_acquire);
            if (all_)
                asWriter_ = all_->allContextsLock().lockShared();
        }
    }
    ~ReadLock()
    {
        // unlockShared must get back the value that lockShared returned, which is why it is kept
        // in asWriter_. one_ releases its own lock afterwards, when the members are destroyed.
        if (all_)
            all_->allContextsLock().unlockShared(asWriter_);
    }
    // A copy would release the wide lock a second time.
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    // Must stay declared before one_, which is constructed from it; members are initialized in the
    // order of declaration, not of the initializer list.
    ModelContext* context_;
    AllocMainShared one_;
    Models* all_ = nullptr;
    bool asWriter_ = false;
};

// Puts each setting into the caller's map as a JSON value. Assigning through map_[key] replaces
// what was there, which gives the rule that the later of two values stays. Keys already in the map
// that are not read again are kept, so callers pass an empty map to get just the settings.
class MapSink : public SettingsSink {
public:
    explicit MapSink(SettingsMap& map) : map_(map) {}
    void flag(const String& key, bool value) override { map_[key] = value; }
    void integer(const String& key, int value) override { map_[key] = value; }
    void number(const String& key, double value) override { map_[key] = value; }
    // Json::Value holds its strings as UTF-8, so the wide text is converted first.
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
        // attributesToJson builds a whole object, whose members are then put into the map one by
        // one. Their names are UTF-8 and are converted back to the map's key type.
        const Json::Value members = attributesToJson(container, defs);
        for (const std::string& name : members.getMemberNames())
            map_[String::fromUTF8(name)] = members[name];
    }

private:
    template <class List>
    void list(const String& key, const List& values)
    {
        // JSONWriter writes a list as a named member of an object, so a throwaway object takes it
        // under the same key and the finished array is read back out.
        Json::Value wrapped(Json::objectValue);
        JSONWriter::write(wrapped, key.stringUTF8(), values);
        map_[key] = wrapped[key.stringUTF8()];
    }

    SettingsMap& map_;
};

} // namespace

// ---- Reading ---------------------------------------------------------------

std::unique_ptr<IError> S::getSettings(SettingsMap& settings, bool defaults) const
{
    // Both cases run the same readSettings and differ only in the application read: null stands
    // for the live one. The defaults come from a newly initialized AppInterface, so the live
    // settings are neither read nor changed for them. It is a local object and lives until
    // readSettings has returned.
    MapSink sink(settings);
    if (!defaults)
        return readSettings(sink, nullptr);
    AppInterface fresh(0, nullptr);
    fresh.initialize(0, 0);
    return readSettings(sink, &fresh);
}

// The general way for a service without its own text writer: reads the live settings into a map,
// moves them into one JSON object and turns that into bytes. SettingsService has its own version,
// which writes the text without the map. json is assigned only after the read has succeeded.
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

// The one list of settings keys, shared by the map and the text form, so a key added here appears
// in both. It also decides which keys DELETE can reset, since those are looked up in the defaults
// read through here. An error can come after many keys have been put, so on failure the sink's
// content is incomplete and must be dropped.
std::unique_ptr<IError> S::readSettings(SettingsSink& out, const AppInterface* source) const
{
    if (!source) {
        // The live application may not be there yet or any more; that is reported as an error, not
        // as an empty settings object.
        source = getModels()->appInterface();
        if (!source)
            return makeUnexpectedError("89ab0594-02d6-465e-8134-edba51d5bda7");
    }
    const AppInterface& app = *source;
    // Held until the function returns, so all values below come from one state and no writer gets
    // in between two keys. The defaults are read under it as well.
    ReadLock lock;

    // Length units are stored as numbers but go out as abbreviations; the stored number itself is
    // not shown to the client.
    auto lengthUnit = [&](const String& key, uint32_t number) {
        out.text(key, LengthUnitConverter::unitToAbbrev(attr<int>(app, number)));
    };
    lengthUnit(JSON_ATTR_GENERAL_LENGTH_UNIT, APP_ATTR_GENERAL_LENGTH_UNIT);
    lengthUnit(JSON_ATTR_GENERAL_SMALL_LENGTH_UNIT, APP_ATTR_GENERAL_SMALL_LENGTH_UNIT);
    String angle = AngleUnitConverter::unitToAbbrev(attr<int>(app, APP_ATTR_GENERAL_ANGLE_UNIT));
    // The degree sign is replaced by the plain text "deg"; other angle units keep the abbreviation
    // the converter gives.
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
    // Stored as an int, and only 1 counts as enabled; 0 or a negative value reads as false.
    out.flag(JSON_ATTR_GENERAL_UPDATE_CHECK_ENABLED, attr<int>(app, APP_ATTR_GENERAL_UPDATE_CHECK_ENABLED) == 1);
    // One stored number gives two flags: 1 gives true and false, -1 gives false and true, and 0
    // gives false for both. The second flag therefore tells an undecided state from a plain no.
    const int usage = attr<int>(app, APP_ATTR_GENERAL_SEND_USAGE_DATA);
    out.flag(JSON_ATTR_GENERAL_SEND_USAGE_DATA, usage == 1);
    out.flag(JSON_ATTR_GENERAL_QUERY_SEND_USAGE_DATA, usage == -1);
    lengthUnit(JSON_ATTR_IMPORT_LENGTH_UNIT, APP_ATTR_IMPORT_LENGTH_UNIT);
    out.text(JSON_ATTR_EXPORT_LENGTH_UNIT, LengthUnitConverter::unitToAbbrev(app.getExportSettings().lengthUnit));

    // Without preprocess settings their keys are simply missing from the object, and reading goes
    // on.
    if (auto preprocess = app.getPreprocessSettings())
        out.attributes(*preprocess, PreprocessSettings::attributeDefs());

    out.numbers(JSON_ATTR_TARGET_DETECTION_SPHERE_RADII, attr<std::vector<double>>(app, APP_ATTR_TARGET_DETECTION_SPHERE_RADII));
    out.numbers(JSON_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII,
                attr<std::vector<double>>(app, APP_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII));

    // These keys too are left out when there are no registration settings. The navigation settings
    // further down are handled differently: without them the whole read fails.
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
        // The order matters: the keys are paired with consecutive attribute numbers by position
        // alone. A key inserted, removed or moved here without the same change in the numbering
        // would report another attribute's value under its name.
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
        // Starts at the attribute of the first key and goes up by one per key, so the third key,
        // the good vertical distance error, reads the start number plus 2 and the eighth reads
        // plus 7.
        uint32_t number = REG_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD;
        for (const String* key : reportKeys)
            out.number(*key, attr<double>(*reg, number++));
    }

    // The stored int is cast to the enum without a range check here, so naming an unexpected
    // number is left to automaticRegistrationMethodToString.
    out.text(JSON_ATTR_AUTOMATIC_REGISTRATION_METHOD, automaticRegistrationMethodToString(
        static_cast<AppInterface::AUTOMATIC_REGISTRATION_METHOD>(attr<int>(app, APP_ATTR_AUTOMATIC_REGISTRATION_METHOD))));
    out.flag(JSON_ATTR_MANUAL_REGISTRATION_PERFORM_C2C, attr<bool>(app, APP_ATTR_MANUAL_REGISTRATION_PERFORM_C2C));
    // Supersampling and clear view are stored as ints and reduced to on or off: a stored 2 reads
    // as true, just like 1. Gap filling between them is stored as a bool and needs no comparison.
    out.flag(JSON_ATTR_3DVIEW_SUPERSAMPLING, attr<int>(app, APP_ATTR_3DVIEW_SUPERSAMPLING) != 0);
    out.flag(JSON_ATTR_3DVIEW_GAP_FILLING, attr<bool>(app, APP_ATTR_3DVIEW_GAP_FILLING));
    out.flag(JSON_ATTR_3DVIEW_CLEAR_VIEW, attr<int>(app, APP_ATTR_3DVIEW_CLEAR_VIEW) != 0);
    out.flag(JSON_ATTR_3DVIEW_USE_ENVIRONMENTMAP, attr<bool>(app, APP_ATTR_3DVIEW_USE_ENVIRONMENTMAP));
    out.text(JSON_ATTR_3DVIEW_ENVIRONMENTMAP_PATH, attr<String>(app, APP_ATTR_3DVIEW_ENVIRONMENTMAP_PATH));
    // The two background colors go out as one string each, in the form JsonColorUtil gives them,
    // unlike the overview map colors below, which are arrays of three numbers.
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

    // Forced, so the class test on the field is skipped, and null is the one case left to handle.
    auto nav = getNavigationSettings(app, true);
    if (!nav)
        return makeUnexpectedError("ff9e041e-5e8b-468e-819a-94a8b9abb957");
    String mode;
    // The mode's text comes back through the second argument.
    convertNavigationModeEnum(attr<int>(*nav, NAV_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE), mode);
    out.text(JSON_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE, mode);
    out.flag(JSON_ATTR_3DVIEW_INVERT_MOUSEWHEEL, attr<bool>(*nav, NAV_ATTR_3DVIEW_INVERT_MOUSEWHEEL));
    out.flag(JSON_ATTR_3DVIEW_USE_POSITIONAL_ZOOM, attr<bool>(*nav, NAV_ATTR_3DVIEW_USE_POSITIONAL_ZOOM));
    out.number(JSON_ATTR_3DVIEW_DEFAULT_SPEED, attr<double>(*nav, NAV_ATTR_3DVIEW_DEFAULT_SPEED));
    out.number(JSON_ATTR_3DVIEW_ACCELERATED_SPEED, attr<double>(*nav, NAV_ATTR_3DVIEW_ACCELERATED_SPEED));

    out.flag(JSON_ATTR_LOADED_SCAN_REPLACES_SPC, attr<bool>(app, APP_ATTR_LOADED_SCAN_REPLACES_SPC));
    // Goes out as the bare stored number, with no conversion to a name as for the navigation mode.
    out.integer(JSON_ATTR_VIEW_SCAN_LOAD_BEHAVIOR, attr<int>(app, APP_ATTR_VIEW_SCAN_LOAD_BEHAVIOR));
    out.text(JSON_ATTR_TESSEL_SUBDOMAIN, attr<String>(app, APP_ATTR_TESSEL_SUBDOMAIN));
    out.text(JSON_ATTR_TESSEL_DOMAIN, attr<String>(app, APP_ATTR_TESSEL_DOMAIN));
    out.text(JSON_ATTR_TESSEL_USERNAME, attr<String>(app, APP_ATTR_TESSEL_USERNAME));
    // The stored password is never handed out: the settings object carries
    // the cipher of the empty text, in the array form a client writes back
    // (an empty array when even that can't be made).
    std::vector<int> emptyCipher;
    if (CryptoWrapper::encryptAESForUI(emptyCipher, String()) != 0) {
        // Drops whatever the failed call may have left, so the next call starts from an empty
        // list.
        emptyCipher.clear();
        CryptoWrapper::encryptAESForUI(emptyCipher, String());
    }
    out.integers(JSON_ATTR_TESSEL_PASSWORD_CIPHER, emptyCipher);
    out.flag(JSON_ATTR_PROJECT_SELECTOR_DISPLAY_TILES, attr<bool>(app, APP_ATTR_PROJECT_SELECTOR_DISPLAY_TILES));
    out.text(JSON_ATTR_A_ONSITE_COMP_PATH, attr<String>(app, APP_ATTR_A_ONSITE_COMP_PATH));
    // A triple becomes an array of three numbers in x, y, z order in either sink.
    out.triple(JSON_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR, attr<V3>(app, APP_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR));
    out.triple(JSON_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR, attr<V3>(app, APP_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR));
    out.triple(JSON_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR, attr<V3>(app, APP_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR));
    out.flag(JSON_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED,
             attr<bool>(app, APP_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED));
    out.flag(JSON_ATTR_MANUAL_TEST, attr<bool>(app, APP_ATTR_MANUAL_TEST));
    out.texts(JSON_ATTR_SCANNER_IP_ADDRESSES, attr<std::vector<String>>(app, APP_ATTR_SCANNER_IP_ADDRESSES));
    // Null means success: every key whose source exists has been put into the sink.
    return nullptr;
}

} // namespace Yx
