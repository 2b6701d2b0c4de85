/*
 * Describes the application's settings as a flat map from key text to JSON value, and the service
 * that reads, checks, changes and resets them. Callers work through ISettingsService;
 * SettingsService implements it and declares no data members of its own besides static constants,
 * since the settings live in the application. Reading passes through readSettings, which hands the
 * values to a SettingsSink. A change request first becomes a list of SettingChanges in
 * prepareSettingChange and is applied only when every key has passed. Where a method returns an
 * IError pointer, null means success.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "Host/app/AppInterface.h"
#include "Host/app/SettingsObjects.h"
#include "Host/base/String.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// A forward declaration is enough because readSettings takes the sink by reference; a source file
// that uses its members needs the full definition.
class SettingsSink;

// The map type needs this passed explicitly, as the key is the application's own String class and
// not a standard string.
struct SettingsKeyHash {
    // Hashes the wide text of the key. The map compares keys with String's own equality, so two
    // strings that compare equal must also have the same wstr(), otherwise a lookup could miss an
    // entry that is there.
    size_t operator()(const RV_1_1::String& key) const { return std::hash<std::wstring>()(key.wstr()); }
};

// The settings object in memory: key to JSON value.
using SettingsMap = std::unordered_map<RV_1_1::String, Json::Value, SettingsKeyHash>;

// Reads, changes and resets the application's settings as one flat JSON object.
class ISettingsService : public IStatefulService {
public:
    // Virtual through the base class, so a service may be deleted through a pointer to this
    // interface.
    ~ISettingsService() override = default;
    // Works on the live application and can't be undone through this interface: a caller that
    // wants the old values back has to fetch them with getSettings first.
    virtual std::unique_ptr<IError> globalReset() = 0;
    // Fills `settings` from the live application, or with `defaults` from a
    // freshly initialised one.
    virtual std::unique_ptr<IError> getSettings(SettingsMap& settings, bool defaults) const = 0;
    // The live settings object as the compact JSON text of a reply. This
    // default builds it from getSettings; the service writes it directly.
    virtual std::unique_ptr<IError> getSettingsJson(std::vector<uint8_t>& json) const;
    // Checks every key of the request, then applies them all in the fixed order, or none.
    virtual std::unique_ptr<IError> setSettings(const SettingsMap& request) = 0;

    // Whether a host locale's language is installed.
    struct LanguageInstallState {
        // The host's identifier for the locale; languageCode beside it names the language whose
        // installation is reported.
        RV_1_1::String localeId;
        RV_1_1::String languageCode;
        // Starts as false, so a state counts as not installed until the check has found the
        // language.
        bool installed = false;
    };
    // One state per host locale, in the host's order (LanguagesHandler.cpp).
    virtual std::unique_ptr<IError> getLanguagesInstallStatus(std::vector<LanguageInstallState>& states) = 0;
};

// The getters are const and the changing calls are not, though what changes is the application and
// not this object. Two instances therefore work on the same settings.
class SettingsService : public ISettingsService {
public:
    SettingsService() = default;

    // Sections named by installationSections lie below the application's key path, so they are
    // read before the tree is deleted and written back afterwards. The attributes are then
    // overwritten from a freshly initialised AppInterface. The three error returns come at
    // different stages: without an application interface nothing has changed yet, without an
    // AppObject the store and attributes are already reset, and without a PluginManager only the
    // plug-ins' reset is left undone.
    std::unique_ptr<IError> globalReset() override;
    // With defaults set, the values come from a fresh application object, so the live settings
    // play no part in the result.
    std::unique_ptr<IError> getSettings(SettingsMap& settings, bool defaults) const override;
    // Replaces the default implementation, which goes through a SettingsMap. Both must describe
    // the same settings, so a key added for one has to appear in the other.
    std::unique_ptr<IError> getSettingsJson(std::vector<uint8_t>& json) const override;
    // The request is const and may name just some of the keys. Because checking is finished before
    // anything is applied, one bad value keeps the good ones from taking effect as well.
    std::unique_ptr<IError> setSettings(const SettingsMap& request) override;
    // Uses no state of the object, which is why the static variant below can do the same work.
    std::unique_ptr<IError> getLanguagesInstallStatus(std::vector<LanguageInstallState>& states) override;
    // The work of getLanguagesInstallStatus, usable without a service object.
    static std::unique_ptr<IError> getLanguagesInstallStatusStatic(std::vector<LanguageInstallState>& states);

    // The constants are only declared here; their texts stand in SettingsService.cpp. A new key
    // needs a line in both places, or the first use of it fails to link.
    static const RV_1_1::String JSON_ATTR_GENERAL_LENGTH_UNIT;
    static const RV_1_1::String JSON_ATTR_GENERAL_SMALL_LENGTH_UNIT;
    static const RV_1_1::String JSON_ATTR_GENERAL_ANGLE_UNIT;
    static const RV_1_1::String JSON_ATTR_GENERAL_LANGUAGE;
    static const RV_1_1::String JSON_ATTR_GENERAL_LOG_ENABLE;
    static const RV_1_1::String JSON_ATTR_GENERAL_LOG_FILES_FOLDER_PATH;
    static const RV_1_1::String JSON_ATTR_GENERAL_PROJECT_FOLDER_PATH;
    static const RV_1_1::String JSON_ATTR_GENERAL_TEMP_FOLDER_PATH;
    static const RV_1_1::String JSON_ATTR_GENERAL_SHOW_SCANNING_CATEGORY;
    static const RV_1_1::String JSON_ATTR_GENERAL_UPDATE_CHECK_ENABLED;
    static const RV_1_1::String JSON_ATTR_GENERAL_SEND_USAGE_DATA;
    static const RV_1_1::String JSON_ATTR_GENERAL_QUERY_SEND_USAGE_DATA;
    static const RV_1_1::String JSON_ATTR_IMPORT_LENGTH_UNIT;
    static const RV_1_1::String JSON_ATTR_EXPORT_LENGTH_UNIT;
    static const RV_1_1::String JSON_ATTR_TARGET_DETECTION_SPHERE_RADII;
    static const RV_1_1::String JSON_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_AUTOCLUSTERING_ENABLED;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_INCINOMETER_ENABLED;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_COMPASS_ENABLED;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_MOVE_CLUSTERS_TO_CENTER_SCANS;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_SUBSAMPLING_C2C;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_MAX_ITERATIONS_C2C;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_MAX_SEARCH_DISTANCE_C2C;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_CALCULATE_TARGET_STATISTICS_C2C;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_CALCULATE_TARGET_STATISTICS_TVB;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_SUBSAMPLING_TVB;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_RELIABILITY_TVB;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_USE_SCANPOSITIONS_TB;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_FORCE_CORR_TB;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_USE_CHECKERBOARD_NORMALS_TB;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_CALC_POINT_STATS_TB;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_TARGET_DISTR_TB;
    static const RV_1_1::String JSON_ATTR_AUTOMATIC_REGISTRATION_METHOD;
    static const RV_1_1::String JSON_ATTR_MANUAL_REGISTRATION_PERFORM_C2C;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_POINT_ERROR_GOOD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_POINT_ERROR_BAD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_OVERLAP_GOOD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_OVERLAP_BAD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_BAD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_GOOD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_BAD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_GOOD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_BAD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_GOOD;
    static const RV_1_1::String JSON_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_BAD;
    static const RV_1_1::String JSON_ATTR_3DVIEW_SUPERSAMPLING;
    static const RV_1_1::String JSON_ATTR_3DVIEW_GAP_FILLING;
    static const RV_1_1::String JSON_ATTR_3DVIEW_CLEAR_VIEW;
    static const RV_1_1::String JSON_ATTR_3DVIEW_USE_ENVIRONMENTMAP;
    static const RV_1_1::String JSON_ATTR_3DVIEW_ENVIRONMENTMAP_PATH;
    static const RV_1_1::String JSON_ATTR_3DVIEW_BACKGROUND_COLOR_TOP;
    static const RV_1_1::String JSON_ATTR_3DVIEW_BACKGROUND_COLOR_BOTTOM;
    static const RV_1_1::String JSON_ATTR_3DVIEW_STEREO_ENABLED;
    static const RV_1_1::String JSON_ATTR_3DVIEW_STEREO_EYE_SEPARATION;
    static const RV_1_1::String JSON_ATTR_OPEN_EXPLORE_VIEW;
    // Takes one of the three JSON_ATTR_3DVIEW_DEFAULT_NM texts as its value, not a number.
    static const RV_1_1::String JSON_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE;
    static const RV_1_1::String JSON_ATTR_3DVIEW_INVERT_MOUSEWHEEL;
    static const RV_1_1::String JSON_ATTR_3DVIEW_USE_POSITIONAL_ZOOM;
    static const RV_1_1::String JSON_ATTR_3DVIEW_DEFAULT_SPEED;
    static const RV_1_1::String JSON_ATTR_3DVIEW_ACCELERATED_SPEED;
    static const RV_1_1::String JSON_ATTR_LOADED_SCAN_REPLACES_SPC;
    static const RV_1_1::String JSON_ATTR_VIEW_SCAN_LOAD_BEHAVIOR;
    static const RV_1_1::String JSON_ATTR_TESSEL_SUBDOMAIN;
    static const RV_1_1::String JSON_ATTR_TESSEL_DOMAIN;
    static const RV_1_1::String JSON_ATTR_TESSEL_USERNAME;
    // Unlike the other Tessel keys, this one stands for a cipher and not for plain text, so its
    // value must go through the encrypted-attribute methods below.
    static const RV_1_1::String JSON_ATTR_TESSEL_PASSWORD_CIPHER;
    static const RV_1_1::String JSON_ATTR_VIEW_OVERALL_DISTANCE;
    static const RV_1_1::String JSON_ATTR_VIEW_HORIZONTAL_DISTANCE;
    static const RV_1_1::String JSON_ATTR_VIEW_VERTICAL_DISTANCE;
    static const RV_1_1::String JSON_ATTR_PROJECT_SELECTOR_DISPLAY_TILES;
    static const RV_1_1::String JSON_ATTR_A_ONSITE_COMP_PATH;
    static const RV_1_1::String JSON_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR;
    static const RV_1_1::String JSON_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR;
    static const RV_1_1::String JSON_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR;
    static const RV_1_1::String JSON_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED;
    static const RV_1_1::String JSON_ATTR_MANUAL_TEST;
    static const RV_1_1::String JSON_ATTR_SCANNER_IP_ADDRESSES;

    // From here on the constants are values and not keys, in spite of the shared prefix; they must
    // not be looked up in a SettingsMap.
    static const RV_1_1::String JSON_ATTR_3DVIEW_DEFAULT_NM_FLY;
    static const RV_1_1::String JSON_ATTR_3DVIEW_DEFAULT_NM_EXAMINE;
    static const RV_1_1::String JSON_ATTR_3DVIEW_DEFAULT_NM_SMART;

    // The registration-method texts; empty for a value outside the table.
    static RV_1_1::String automaticRegistrationMethodToString(AppInterface::AUTOMATIC_REGISTRATION_METHOD method);
    // Returns false for a text that is not in the table. It builds no error itself, so the caller
    // has to turn false into one that names the key.
    static bool fromStringToAutomaticRegistrationMethod(const RV_1_1::String& text,
                                                        AppInterface::AUTOMATIC_REGISTRATION_METHOD& method);

    // The password key: the stored password's UI cipher in the settings object
    // (the cipher of the empty text when it can't be read), and the text a
    // request's cipher deciphers to.
    std::unique_ptr<IError> readEncryptedAttribute(RV_1_1::String& plainText, const Json::Value& value,
                                                   const RV_1_1::String& key) const;
    // The result does not depend on app or attribute: whatever password is stored, the entry gets
    // the cipher of the empty text. A client that sends the entry back unchanged therefore sends
    // an empty password, not the stored one.
    std::unique_ptr<IError> setEncryptedAttributeByAppSettings(const AppInterface& app, unsigned attribute,
                                                               SettingsMap& settings, const RV_1_1::String& key) const;
    // Touches only the entry for key; the rest of the map stays as it is.
    void setEncryptedAttributeEmpty(SettingsMap& settings, const RV_1_1::String& key) const;

protected:
    // One row of the table that links a method to its text.
    struct AutomaticRegistrationMethodText {
        AppInterface::AUTOMATIC_REGISTRATION_METHOD value;
        // Not owned: it must point to a string literal or other text that lives as long as the
        // program.
        const wchar_t* text;
    };
    // The size is part of the declaration so that range-based loops work wherever this header is
    // included. It has to match the definition in the source file.
    static const AutomaticRegistrationMethodText automaticRegistrationMethods[4];

    // Takes a plain int, so a number that is no valid mode can arrive here; it still yields a
    // text.
    static void convertNavigationModeEnum(int mode, RV_1_1::String& text);
    // Accepts just the texts that convertNavigationModeEnum can produce, and sets mode only when
    // it returns null.
    static std::unique_ptr<IError> convertNavigationModeString(const RV_1_1::String& text,
                                                               NavigationSettingsField::NAVIGATION_HANDLER& mode);
    // Expects an array of exactly three numbers or booleans, each from 0 to 1 with both ends
    // included. The components are taken in array order as x, y and z, and out may be used only
    // after a null result.
    static std::unique_ptr<IError> settingToVec3dfColor(const SettingsMap& settings, const RV_1_1::String& key,
                                                        RV_1_1::Vec3d<float>& out);

    // Reads every key of the settings object into `out` in one pass, under a
    // shared model lock; from the live application when `source` is null.
    std::unique_ptr<IError> readSettings(SettingsSink& out, const AppInterface* source) const;

    // Checks the request key by key in the fixed order; appends one change per accepted key.
    std::unique_ptr<IError> prepareSettingChange(const SettingsMap& request, SettingChanges& changes) const;
};

} // namespace Yx
