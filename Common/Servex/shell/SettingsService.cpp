// The settings service's key table, the helpers its parts share, the value
// converters and the password key.
#include "Servex/shell/SettingsService.h"

#include <memory>

#include "Host/app/CryptoWrapper.h"
#include "Host/app/SettingsSupport.h"
#include "Host/base/Json.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/shell/SettingsParts.h"
#include "Zeduvo/JsonTypes.h"

namespace Yx {

using S = SettingsService;
using RV_1_1::String;
using namespace SettingsParts;

// The text on the right is the key a value has in the settings object, so changing it changes what
// clients read and send; the C++ name on the left matters to the code alone. Each constant is also
// declared in SettingsService.h. A static initialiser in another source file can't rely on these
// objects being built already.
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
// The dot is an ordinary character of the key. The settings object stays flat:
// CloudSettings.Subsampling is one entry of the map, not a member Subsampling inside an object
// CloudSettings.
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
// The report keys come in six pairs, one ending in Good and one in Bad. Each is an entry of its
// own, and nothing in this table ties the two halves together.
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
// The value under this key is one of the texts Fly, Examine and Smart defined below.
// convertNavigationModeString names this key in its error, whatever text it was given.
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

// These three are values of DefaultNavigationHandler, not keys. Both navigation converters use the
// same constants, so a text written by one is accepted by the other.
const String S::JSON_ATTR_3DVIEW_DEFAULT_NM_FLY = L"Fly";
const String S::JSON_ATTR_3DVIEW_DEFAULT_NM_EXAMINE = L"Examine";
const String S::JSON_ATTR_3DVIEW_DEFAULT_NM_SMART = L"Smart";

// Both registration-method converters search this table, so one row serves both directions. The
// size is fixed here and in the header: a fifth row doesn't compile until both say 5, while a
// missing row would leave a zeroed entry whose text is a null pointer, which the text lookup would
// then go on to compare with.
const S::AutomaticRegistrationMethodText S::automaticRegistrationMethods[4] = {
    {AppInterface::TARGET, L"Target"},
    {AppInterface::TOP_VIEW, L"TopView"},
    {AppInterface::CLOUD_TO_CLOUD, L"CloudToCloud"},
    {AppInterface::TOP_VIEW_AND_CLOUD_TO_CLOUD, L"TopViewAndCloudToCloud"},
};

namespace {
// An index into the application's attribute container. If the field at this index has another
// class, getNavigationSettings notices it only when it is not forced.
constexpr unsigned kNavigationField = 5;
} // namespace

namespace SettingsParts {

// Builds the error for a value that fails its check. The result is never null, so a caller can
// return it directly as its own failure.
std::unique_ptr<IError> invalid(const String& key)
{
    // The error carries the key in UTF-8 and not the rejected value, so it tells which setting
    // failed without echoing what was sent.
    return std::make_unique<InvalidValueError>(key.stringUTF8());
}

// Built like invalid but with an error type of its own, so that a caller can tell an unsupported
// setting from a bad value.
std::unique_ptr<IError> unsupported(const String& key)
{
    return std::make_unique<UnsupportedError>(key.stringUTF8());
}

// The navigation settings: field 5 of the application's attribute container;
// the class test is skipped when forced.
RV_1_1::SmartPtr<NavigationSettingsField> getNavigationSettings(const AppInterface& app, bool force)
{
    // A container without this field gives an empty pointer even when forced, so callers must test
    // the result before using it.
    RV_1_1::SmartPtr<AttrField> field = app.getField(kNavigationField);
    if (!field)
        return {};
    // With force set, the caller vouches that the field is a NavigationSettingsField, because the
    // static_cast below checks nothing at run time. Without it, a field of another class is
    // treated like a missing one.
    if (!force && !field->getClass().isDerivedFrom(NavigationSettingsField::Class()))
        return {};
    // The new SmartPtr is made from the raw pointer while field still holds the same object, so
    // this relies on the reference count being kept in the object itself. The result refers to the
    // application's own field, not to a copy.
    return RV_1_1::SmartPtr<NavigationSettingsField>(static_cast<NavigationSettingsField*>(field.get()));
}

} // namespace SettingsParts

// ---- Converters ------------------------------------------------------------

String S::automaticRegistrationMethodToString(AppInterface::AUTOMATIC_REGISTRATION_METHOD method)
{
    // The first row with the value wins, so a method should have one row only; a second one could
    // be read from text but never written.
    for (const auto& row : automaticRegistrationMethods)
        if (row.value == method)
            return row.text;
    return {};
}

// The way back from automaticRegistrationMethodToString: TopView, for instance, gives TOP_VIEW.
bool S::fromStringToAutomaticRegistrationMethod(const String& text, AppInterface::AUTOMATIC_REGISTRATION_METHOD& method)
{
    for (const auto& row : automaticRegistrationMethods) {
        if (text.compareEquality(row.text)) {
            method = row.value;
            return true;
        }
    }
    // An unknown text leaves method as the caller had it, so the return value must be tested
    // before method is used.
    return false;
}

void S::convertNavigationModeEnum(int mode, String& out)
{
    // This direction can't fail: 0 gives Fly, 1 gives Examine and any other number gives Smart, so
    // 2 and 7 end alike. The numbers are literals, not NAVIGATION_HANDLER enumerators, so a change
    // to that enumeration's values has to be carried over here by hand.
    out = mode == 0 ? JSON_ATTR_3DVIEW_DEFAULT_NM_FLY
        : mode == 1 ? JSON_ATTR_3DVIEW_DEFAULT_NM_EXAMINE
                    : JSON_ATTR_3DVIEW_DEFAULT_NM_SMART;
}

std::unique_ptr<IError> S::convertNavigationModeString(const String& textValue,
                                                       NavigationSettingsField::NAVIGATION_HANDLER& mode)
{
    // Stricter than convertNavigationModeEnum: a text outside the three is an error and does not
    // fall back to Smart, and mode then keeps its old value.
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
    // A missing key is reported just like a bad value, so a caller for which the colour is
    // optional has to look for the key first.
    auto it = settings.find(key);
    if (it == settings.end())
        return invalid(key);
    const Json::Value& value = it->second;
    // A JSON null passes the type test but has size 0, so the size test turns it away.
    if (!JsonTypes::isArrayOrNull(value) || value.size() != 3)
        return invalid(key);
    // The element types are tested before the conversion because asFloat fails on a string, an
    // array or an object. Booleans are let through and become 1 or 0.
    for (const Json::Value& element : value)
        if (!JsonTypes::isNumericOrBool(element))
            return invalid(key);
    // out is written before the range test, so after an error it may hold components that were
    // refused. It is valid only when null is returned.
    out = {value[0].asFloat(), value[1].asFloat(), value[2].asFloat()};
    // The condition is negated so that a NaN, for which both comparisons are false, is refused
    // too. [1, 0.5, 0] passes and [true, 0, 0] becomes (1, 0, 0), while [255, 0, 0] fails at its
    // first component.
    for (float c : {out.x, out.y, out.z})
        if (!(c >= 0.f && c <= 1.f))
            return invalid(key);
    return nullptr;
}

// ---- Password key ----------------------------------------------------------

std::unique_ptr<IError> S::readEncryptedAttribute(String& plainText, const Json::Value& value, const String& key) const
{
    // The cipher travels as a JSON array of integers, so a string or an object is refused before
    // the reader sees it.
    if (!JsonTypes::isArrayOrNull(value))
        return invalid(key);
    // JSONReader looks a value up by name inside an object, so the bare value is wrapped in a
    // temporary object under its own key.
    Json::Value wrapped(Json::objectValue);
    wrapped[key.stringUTF8()] = value;
    std::vector<int> ints;
    if (JSONReader::read(wrapped, key.stringUTF8(), ints))
        return invalid(key);
    // A nonzero result means that the integers could not be deciphered. It gives the same error as
    // a malformed array, so the client learns the key but not which step failed.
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
    // On failure the method returns before settings is touched, so an entry already there stays as
    // it was.
    if (CryptoWrapper::encryptAESForUI(ints, String()) != 0)
        return makeUnexpectedError("1af1d96f-e252-48ee-8022-9d336bee9a61");
    // JSONWriter also works on a named member, so the array is written into a temporary object and
    // then taken out again. This mirrors the wrapping in readEncryptedAttribute.
    Json::Value wrapped(Json::objectValue);
    JSONWriter::write(wrapped, key.stringUTF8(), ints);
    // Adds the key or replaces the value it had.
    settings[key] = wrapped[key.stringUTF8()];
    return nullptr;
}

// Leaves the same kind of entry as setEncryptedAttributeByAppSettings but needs no application and
// returns no error.
void S::setEncryptedAttributeEmpty(SettingsMap& settings, const String& key) const
{
    std::vector<int> ints;
    CryptoWrapper::encryptAESForUI(ints, String());
    Json::Value wrapped(Json::objectValue);
    JSONWriter::write(wrapped, key.stringUTF8(), ints);
    settings[key] = wrapped[key.stringUTF8()];
}

} // namespace Yx
