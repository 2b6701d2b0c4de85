// The settings part of the application interface: factory values, the
// fields and records it keeps, and their storage in the settings store.

#include <filesystem>
#include <map>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/app/AttrTable.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/app/NewsAttributes.h"
#include "Host/app/SettingsObjects.h"
#include "Host/app/SettingsStore.h"
#include "Host/app/SettingsSupport.h"
#include "Host/base/FileSystem.h"
#include "Host/model/Models.h"

namespace Yx {

// The settings that are not numbered attributes, plus the store and key used to persist them. The
// mutex is not recursive and nearly every accessor below takes it, so code that holds it must not
// call getField, getLocale, setExportSettings, storeSettings and the like. Methods that need
// several members copy them out under one lock and work on the copies.
struct AppInterface::SettingsState {
    mutable std::mutex mutex;
    RV_1_1::String registryKeyPath = L"Software\\Halvex\\KAVEN";
    RV_1_1::String locale = L"en";
    ExportSettings exportSettings;
    ExportObjectsSettings firstExportObjects;
    ExportObjectsSettings secondExportObjects;
    ScanImportSettings scanImport;
    MeshImportSettings meshImport;
    DefaultFilterSettings defaultFilter;
    RV_1_1::SmartPtr<PreprocessSettings> preprocess;
    RV_1_1::SmartPtr<RegSettings> registration;
    // Holds no null entries: setField erases the index when it is given null.
    std::map<unsigned, RV_1_1::SmartPtr<AttrField>> fields;
    // May be null: loadSettings then changes nothing and storeSettings reports success.
    std::shared_ptr<SettingsStore> store;
    // Null until attachSettingsStore supplies a key or the first non-empty secret makes a
    // temporary one. The bytes are const and shared, so a caller can go on using its copy after
    // the key has been replaced here.
    std::shared_ptr<const std::vector<uint8_t>> key;
    unsigned resets = 0;
};

// Lets the constructor in AppInterface.cpp create the state while knowing the type only by its
// declaration.
std::shared_ptr<AppInterface::SettingsState> makeSettingsState()
{
    return std::make_shared<AppInterface::SettingsState>();
}

namespace {

// Index of the navigation settings among the fields; initialising, copying, loading and storing
// all have to use the same one.
constexpr unsigned kNavigationField = 5;
// Locale id and language code; the built-in language first.
const std::pair<const char*, const char*> kLocales[] = {
    {"en", "ENU"}, {"de", "DEU"}, {"fr", "FRA"}, {"es", "ESN"}, {"it", "ITA"},
    {"ja", "JPN"}, {"zh", "CHS"}, {"ru", "RUS"}, {"pt", "PTB"}, {"pl", "PLK"},
};

// Guards defaultFolders, which is shared by all interfaces of the process and so cannot rely on
// the mutex of one interface's state.
std::mutex foldersMutex;
AppInterface::DefaultFolders defaultFolders;

// Returns the default folders with each empty one replaced by the system's temporary directory. If
// only `projects` was set, the other three come back as the temporary directory. The filling is
// done on a copy, so the stored defaults stay empty and the directory is looked up again next
// time.
AppInterface::DefaultFolders folders()
{
    std::lock_guard<std::mutex> lock(foldersMutex);
    AppInterface::DefaultFolders out = defaultFolders;
    std::error_code ec;
    // The error_code overload gives an empty path on failure instead of throwing, so the folders
    // left open then stay empty.
    const RV_1_1::String temp = RV_1_1::fromPath(std::filesystem::temp_directory_path(ec));
    for (RV_1_1::String* folder : {&out.logs, &out.projects, &out.temp, &out.onSiteCompensation})
        if (folder->isEmpty())
            *folder = temp;
    return out;
}

using V3 = RV_1_1::Vec3d<float>;

// One persistent application attribute and its factory value.
struct AppRow {
    AttrDef def;
    std::any factory;
};

// The application attributes that are settings, with their factory values;
// the folder settings take theirs from the default folders.
std::vector<AppRow> appRows()
{
    const AppInterface::DefaultFolders f = folders();
    using T = AttrType;
    // std::any keeps the exact type of each literal: 0 is stored as an int, 0.065 as a double,
    // false as a bool. A factory value must therefore be written in the type its AttrType stands
    // for; an any_cast to another type fails, with no conversion between int and double.
    return {
        {{APP_ATTR_VIEW_SCAN_LOAD_BEHAVIOR, "ViewScanLoadBehavior", T::Int}, 0},
        {{APP_ATTR_TARGET_DETECTION_SPHERE_RADII, "TargetDetectionSphereRadii", T::DoubleList}, std::vector<double>{0.0725, 0.1}},
        {{APP_ATTR_TARGET_DETECTION_SPHERE_INACTIVE_RADII, "TargetDetectionSphereInactiveRadii", T::DoubleList}, std::vector<double>{}},
        {{APP_ATTR_GENERAL_LENGTH_UNIT, "GeneralLengthUnit", T::Int}, 0},
        {{APP_ATTR_GENERAL_SMALL_LENGTH_UNIT, "GeneralSmallLengthUnit", T::Int}, 2},
        {{APP_ATTR_GENERAL_ANGLE_UNIT, "GeneralAngleUnit", T::Int}, 0},
        {{APP_ATTR_IMPORT_LENGTH_UNIT, "ImportLengthUnit", T::Int}, 0},
        {{APP_ATTR_MANUAL_TEST, "ManualTest", T::Bool}, false},
        {{APP_ATTR_GENERAL_LOG_ENABLE, "GeneralLogEnable", T::Bool}, true},
        {{APP_ATTR_GENERAL_LOG_FILES_FOLDER_PATH, "GeneralLogFilesFolderPath", T::Text}, f.logs},
        {{APP_ATTR_GENERAL_SHOW_SCANNING_CATEGORY, "GeneralShowScanningCategory", T::Bool}, true},
        {{APP_ATTR_A_ONSITE_COMP_PATH, "OnSiteCompensationPath", T::Text}, f.onSiteCompensation},
        {{APP_ATTR_OVERVIEW_MAP_FOREGROUND_COLOR, "OverviewMapForegroundColor", T::Color}, V3{0.f, 0.f, 0.f}},
        {{APP_ATTR_OVERVIEW_MAP_BACKGROUND_COLOR, "OverviewMapBackgroundColor", T::Color}, V3{1.f, 1.f, 1.f}},
        {{APP_ATTR_OVERVIEW_MAP_HIGHLIGHTED_COLOR, "OverviewMapHighlightedColor", T::Color}, V3{1.f, 0.5f, 0.f}},
        {{APP_ATTR_OVERVIEW_MAP_HIGHLIGHT_SCAN_POINTS_ENABLED, "OverviewMapHighlightScanPointsEnabled", T::Bool}, true},
        {{APP_ATTR_MULTI_NODE_PROCESSING, "MultiNodeProcessing", T::Bool}, true},
        {{APP_ATTR_GENERAL_UPDATE_CHECK_ENABLED, "GeneralUpdateCheckEnabled", T::Int}, 1},
        {{APP_ATTR_GENERAL_SEND_USAGE_DATA, "GeneralSendUsageData", T::Int}, -1},
        {{APP_ATTR_3DVIEW_BACKGROUND_COLOR_TOP, "BackgroundColorTop", T::Color}, V3{0.2f, 0.2f, 0.2f}},
        {{APP_ATTR_3DVIEW_BACKGROUND_COLOR_BOTTOM, "BackgroundColorBottom", T::Color}, V3{0.6f, 0.6f, 0.6f}},
        {{APP_ATTR_3DVIEW_GAP_FILLING, "GapFilling", T::Bool}, false},
        {{APP_ATTR_LOADED_SCAN_REPLACES_SPC, "LoadedScanReplacesSPC", T::Bool}, true},
        {{APP_ATTR_GENERAL_PROJECT_FOLDER_PATH, "GeneralProjectFolderPath", T::Text}, f.projects},
        {{APP_ATTR_GENERAL_TEMP_FOLDER_PATH, "GeneralTempFolderPath", T::Text}, f.temp},
        {{APP_ATTR_3DVIEW_SUPERSAMPLING, "Supersampling", T::Int}, 0},
        {{APP_ATTR_3DVIEW_CLEAR_VIEW, "ClearView", T::Int}, 0},
        {{APP_ATTR_3DVIEW_USE_ENVIRONMENTMAP, "UseEnvironmentMap", T::Bool}, false},
        {{APP_ATTR_3DVIEW_ENVIRONMENTMAP_PATH, "EnvironmentMapPath", T::Text}, EnvironmentMap::DEFAULT_ENVIRONMENT_MAP_NAME},
        {{APP_ATTR_3DVIEW_STEREO_ENABLED, "StereoEnabled", T::Bool}, false},
        {{APP_ATTR_3DVIEW_STEREO_EYE_SEPARATION, "StereoEyeSeparation", T::Double}, 0.065},
        {{APP_ATTR_OPEN_EXPLORE_VIEW, "OpenExploreView", T::Bool}, true},
        {{APP_ATTR_PROJECT_SELECTOR_DISPLAY_TILES, "ProjectSelectorDisplayTiles", T::Bool}, true},
        {{APP_ATTR_AUTOMATIC_REGISTRATION_METHOD, "AutomaticRegistrationMethod", T::Int},
         int(AppInterface::TOP_VIEW_AND_CLOUD_TO_CLOUD)},
        {{APP_ATTR_MANUAL_REGISTRATION_PERFORM_C2C, "ManualRegistrationPerformC2C", T::Bool}, true},
        {{APP_ATTR_TESSEL_SUBDOMAIN, "TesselSubdomain", T::Text}, RV_1_1::String()},
        {{APP_ATTR_TESSEL_DOMAIN, "TesselDomain", T::Text}, RV_1_1::String()},
        {{APP_ATTR_TESSEL_USERNAME, "TesselUsername", T::Text}, RV_1_1::String()},
        // Only ever the sealed form of the password (see setEncryptedAttrValue).
        {{APP_ATTR_TESSEL_PASSWORD_CIPHER, "TesselPasswordSealed", T::Text}, RV_1_1::String()},
        {{APP_ATTR_VIEW_OVERALL_DISTANCE, "ViewOverallDistance", T::Bool}, true},
        {{APP_ATTR_VIEW_HORIZONTAL_DISTANCE, "ViewHorizontalDistance", T::Bool}, false},
        {{APP_ATTR_VIEW_VERTICAL_DISTANCE, "ViewVerticalDistance", T::Bool}, false},
        {{APP_ATTR_SCANNER_IP_ADDRESSES, "ScannerIPAddresses", T::TextList}, std::vector<RV_1_1::String>{}},
    };
}

// The definitions without the factory values, built once on first use (initialisation of a local
// static is thread-safe). Caching is possible because numbers, names and types do not depend on
// the default folders; initialize() calls appRows() itself so that it sees the folders set by
// then.
const std::vector<AttrDef>& appDefs()
{
    static const std::vector<AttrDef> defs = [] {
        std::vector<AttrDef> out;
        for (const AppRow& row : appRows())
            out.push_back(row.def);
        return out;
    }();
    return defs;
}

// Sections of the application's key.
constexpr const char* kAttributesSection = "Settings";
constexpr const char* kNavigationSection = "Settings\\Navigation";
constexpr const char* kRegistrationSection = "Settings\\Registration";
constexpr const char* kPreprocessSection = "Settings\\Preprocess";
constexpr const char* kRecordsSection = "Settings\\Records";
// "Keys" and "News" lie beside "Settings", not below it. loadSettings reads both, storeSettings
// writes neither, so storing the user's choices leaves them as they are.
constexpr const char* kKeysSection = "Keys";
constexpr const char* kNewsSection = "News";
constexpr const char* kNewsBaseUrlValue = "BaseUrl";

// Joins the application's key path and a section with a backslash: "Apps\Demo" and
// "Settings\Records" give "Apps\Demo\Settings\Records". An empty key path would give
// "\Settings\Records", a place outside any application key, so loading and storing check the path
// before they come here.
std::string sectionPath(const RV_1_1::String& appKey, const char* section)
{
    return appKey.stringUTF8() + "\\" + section;
}

} // namespace

void AttrCopyVisitor::visit(const AppInterface& source, bool recursive)
{
    // Only bit 0 of the mask counts: 1 and 3 copy, 0 and 2 do nothing. A null target or a visit of
    // the target itself also does nothing.
    if (!target_ || target_ == &source || (mask_ & 1u) == 0)
        return;
    copyAttributes(source, *target_);
    // The locale lives in SettingsState, not in an attribute, so it is carried over separately.
    target_->setLocale(source.getLocale());
    if (!recursive)
        return;
    // Values are copied into the objects the target already has; the pointers are not exchanged.
    // Code that holds the target's settings therefore sees the new values, and the two interfaces
    // never come to share an object. A group missing on either side is skipped. Each getter
    // releases its lock before the next call, so the locks of the two interfaces are not held
    // together.
    auto nav = source.getField(kNavigationField);
    auto targetNav = target_->getField(kNavigationField);
    if (nav && targetNav)
        copyAttributes(*nav, *targetNav);
    auto reg = source.getRegSettings();
    auto targetReg = target_->getRegSettings();
    if (reg && targetReg)
        copyAttributes(*reg, *targetReg);
    auto pre = source.getPreprocessSettings();
    auto targetPre = target_->getPreprocessSettings();
    if (pre && targetPre)
        copyAttributes(*pre, *targetPre);
}

// Both arguments are ignored. The setting attributes and the navigation, registration and
// preprocess objects do not exist until initialize() makes them.
AppInterface::AppInterface(int /*flags*/, void* /*parent*/) : AppInterface(RV_1_1::String(L"KAVEN")) {}

// Resets to the factory state but leaves the key path, the store, the key, the reset count and
// fields other than the navigation settings alone. Nothing is written to the store; that takes a
// call of storeSettings(). Attributes outside appRows(), such as the dismissed news, keep their
// values.
void AppInterface::initialize(int /*flags*/, int /*reserved*/)
{
    // The rows are built on each call, so folders given to setDefaultFolders since the last call
    // take effect. A number for which no attribute can be had is skipped.
    for (const AppRow& row : appRows())
        if (Attribute* attribute = ensureAttribute(row.def.number))
            attribute->valueData().value = row.factory;
    std::lock_guard<std::mutex> lock(settings_->mutex);
    settings_->locale = L"en";
    settings_->exportSettings = {};
    settings_->firstExportObjects = {};
    settings_->secondExportObjects = {};
    settings_->scanImport = {};
    settings_->meshImport = {};
    settings_->defaultFilter = {};
    // New objects replace the old ones here and in the two assignments below. Whoever still holds
    // an earlier pointer keeps the earlier object and does not see the reset, so fetch these again
    // after initialize().
    settings_->preprocess = new PreprocessSettings();
    settings_->registration = new RegSettings();
    settings_->fields[kNavigationField] = new NavigationSettingsField();
    importOptions = {};
}

void AppInterface::acceptVisitor(AttrVisitor& visitor, bool recursive) const
{
    visitor.visit(*this, recursive);
}

RV_1_1::String AppInterface::getRegistryKeyPath() const
{
    std::lock_guard<std::mutex> lock(settings_->mutex);
    return settings_->registryKeyPath;
}

// Changes only where the next loadSettings or storeSettings looks; nothing is loaded from the new
// path or moved to it.
void AppInterface::setRegistryKeyPath(const RV_1_1::String& path)
{
    std::lock_guard<std::mutex> lock(settings_->mutex);
    settings_->registryKeyPath = path;
}

void AppInterface::onSettingsReset()
{
    {
        // The block ends the lock before storeSettings(), which takes the same mutex and would
        // otherwise deadlock.
        std::lock_guard<std::mutex> lock(settings_->mutex);
        ++settings_->resets;
    }
    storeSettings();
}

unsigned AppInterface::settingsResetCount() const
{
    std::lock_guard<std::mutex> lock(settings_->mutex);
    return settings_->resets;
}

// Defines a getter and a setter for one member of SettingsState, each under the state's lock.
// Records go out by value, so a change takes effect only when the record is set again; the lock is
// free between the get and the set, and a setter called by another thread in that gap is
// overwritten.
#define YX_RECORD_ACCESS(Type, Getter, Setter, Member)                          \
    Type AppInterface::Getter() const                                          \
    {                                                                          \
        std::lock_guard<std::mutex> lock(settings_->mutex);                    \
        return settings_->Member;                                              \
    }                                                                          \
    void AppInterface::Setter(const Type& value)                               \
    {                                                                          \
        std::lock_guard<std::mutex> lock(settings_->mutex);                    \
        settings_->Member = value;                                             \
    }

// For the two SmartPtr members the getter copies just the pointer, so callers share the settings
// object and the lock does not cover its contents. setLocale takes whatever it is given; callers
// with an unchecked locale ask isValidLocale first, as loadSettings does.
YX_RECORD_ACCESS(ExportSettings, getExportSettings, setExportSettings, exportSettings)
YX_RECORD_ACCESS(ExportObjectsSettings, getFirstExportObjectsSettings, setFirstExportObjectsSettings, firstExportObjects)
YX_RECORD_ACCESS(ExportObjectsSettings, getSecondExportObjectsSettings, setSecondExportObjectsSettings, secondExportObjects)
YX_RECORD_ACCESS(ScanImportSettings, getScanImportSettings, setScanImportSettings, scanImport)
YX_RECORD_ACCESS(MeshImportSettings, getMeshImportSettings, setMeshImportSettings, meshImport)
YX_RECORD_ACCESS(DefaultFilterSettings, getDefaultFilterSettings, setDefaultFilterSettings, defaultFilter)
YX_RECORD_ACCESS(RV_1_1::String, getLocale, setLocale, locale)
YX_RECORD_ACCESS(RV_1_1::SmartPtr<PreprocessSettings>, getPreprocessSettings, setPreprocessSettings, preprocess)
YX_RECORD_ACCESS(RV_1_1::SmartPtr<RegSettings>, getRegSettings, setRegSettings, registration)

#undef YX_RECORD_ACCESS

bool AppInterface::isValidLocale(const RV_1_1::String& locale) const
{
    // Compares the whole id exactly, including case: "de" is known, "DE" and "de-AT" are not.
    for (const auto& known : kLocales)
        if (locale.stringUTF8() == known.first)
            return true;
    return false;
}

std::vector<std::pair<RV_1_1::String, RV_1_1::String>> AppInterface::getAllLocales() const
{
    std::vector<std::pair<RV_1_1::String, RV_1_1::String>> out;
    for (const auto& known : kLocales)
        out.emplace_back(RV_1_1::String::fromUTF8(known.first), RV_1_1::String::fromUTF8(known.second));
    return out;
}

RV_1_1::SmartPtr<AttrField> AppInterface::getField(unsigned index) const
{
    std::lock_guard<std::mutex> lock(settings_->mutex);
    // Uses find rather than operator[], which would add a null entry for an unknown index.
    auto it = settings_->fields.find(index);
    return it == settings_->fields.end() ? RV_1_1::SmartPtr<AttrField>() : it->second;
}

void AppInterface::setField(unsigned index, RV_1_1::SmartPtr<AttrField> field)
{
    std::lock_guard<std::mutex> lock(settings_->mutex);
    if (field)
        settings_->fields[index] = std::move(field);
    else
        settings_->fields.erase(index);
}

// Opens the sealed text of the attribute. An attribute that is missing or empty counts as an empty
// secret and succeeds without a key. Returns 1 when there is no key or the text cannot be opened
// with it; `text` then keeps what it held before.
int AppInterface::getEncryptedAttrValue(unsigned attribute, RV_1_1::String& text) const
{
    // Attributes exist only once set, so the lookup comes before the typed read.
    const Attribute* found = getAttribute(attribute);
    const RV_1_1::String sealed = found ? getAttr<RV_1_1::String>(*this, attribute) : RV_1_1::String();
    if (sealed.isEmpty()) {
        text = RV_1_1::String();
        return 0;
    }
    // Only the pointer is fetched under the lock. The decryption runs without it and keeps its key
    // alive even if attachSettingsStore replaces it meanwhile.
    std::shared_ptr<const std::vector<uint8_t>> key;
    {
        std::lock_guard<std::mutex> lock(settings_->mutex);
        key = settings_->key;
    }
    std::string plain;
    if (!key || !CryptoWrapper::open(*key, sealed.stringUTF8(), plain))
        return 1;
    text = RV_1_1::String::fromUTF8(plain);
    return 0;
}

// Seals the text and puts only the sealed form into the attribute. Returns 1 when the attribute
// cannot be had and 2 when sealing fails; in the second case the previous sealed value stays. The
// store is not written here.
int AppInterface::setEncryptedAttrValue(unsigned attribute, const RV_1_1::String& text)
{
    Attribute* target = ensureAttribute(attribute);
    if (!target)
        return 1;
    // An empty text is stored as it is, not sealed: getEncryptedAttrValue takes an empty attribute
    // for an empty secret, so clearing one works without a key.
    if (text.isEmpty()) {
        target->setValue(RV_1_1::String());
        return 0;
    }
    std::shared_ptr<const std::vector<uint8_t>> key;
    {
        std::lock_guard<std::mutex> lock(settings_->mutex);
        // Without an attached key a temporary one is made and kept in the state, so that
        // getEncryptedAttrValue can open what is sealed here. Check and creation share the lock,
        // so concurrent callers seal with the same key. attachSettingsStore replaces this key, so
        // it should be called before secrets are set.
        if (!settings_->key)
            settings_->key = CryptoWrapper::ephemeralKey();
        key = settings_->key;
    }
    std::string sealed;
    if (!CryptoWrapper::seal(*key, text.stringUTF8(), sealed))
        return 2;
    target->setValue(RV_1_1::String::fromUTF8(sealed));
    return 0;
}

// Records the answer as 1 or 0; the factory value -1 equals neither, so an unanswered question
// stays recognisable. Returns 1 when the attribute cannot be had and 2 when storing fails, in
// which case the attribute already has the new value. All settings are stored, not just this one,
// and without a store the result is 0.
int AppInterface::setLogglyOptChoice(bool optIn)
{
    Attribute* attribute = ensureAttribute(APP_ATTR_GENERAL_SEND_USAGE_DATA);
    if (!attribute)
        return 1;
    attribute->setValue(optIn ? 1 : 0);
    return storeSettings() ? 0 : 2;
}

void AppInterface::setDefaultFolders(const DefaultFolders& value)
{
    std::lock_guard<std::mutex> lock(foldersMutex);
    defaultFolders = value;
}

void AppInterface::attachSettingsStore(std::shared_ptr<SettingsStore> store,
                                       std::shared_ptr<const std::vector<uint8_t>> key)
{
    // Store and key change under one lock, so no caller sees the new store with the old key.
    // Nothing is loaded yet; loadSettings() does that.
    std::lock_guard<std::mutex> lock(settings_->mutex);
    settings_->store = std::move(store);
    settings_->key = std::move(key);
}

std::shared_ptr<SettingsStore> AppInterface::getSettingsStore() const
{
    std::lock_guard<std::mutex> lock(settings_->mutex);
    return settings_->store;
}

std::vector<std::string> AppInterface::installationSections()
{
    return {kNewsSection};
}

// Fills the existing attributes and settings objects from the store, section by section. It should
// run after initialize(): navigation, registration or preprocess settings that do not exist yet
// are skipped, not created.
void AppInterface::loadSettings()
{
    std::shared_ptr<SettingsStore> store;
    RV_1_1::String appKey;
    RV_1_1::SmartPtr<PreprocessSettings> preprocess;
    RV_1_1::SmartPtr<RegSettings> registration;
    {
        // Takes what is needed and lets go of the lock, because getField, setLocale and the export
        // settings accessors used below lock the same mutex.
        std::lock_guard<std::mutex> lock(settings_->mutex);
        store = settings_->store;
        appKey = settings_->registryKeyPath;
        preprocess = settings_->preprocess;
        registration = settings_->registration;
    }
    // Without a store or a usable key path the current values stay, and the UI cipher key is not
    // touched either.
    if (!store || SettingsStore::normalizeKeyPath(appKey.stringUTF8()).empty())
        return;
    const char* user = SettingsStore::CURRENT_USER;
    attributesFromJson(*this, appDefs(), store->section(user, sectionPath(appKey, kAttributesSection)));
    if (auto nav = getField(kNavigationField))
        attributesFromJson(*nav, NavigationSettingsField::attributeDefs(),
                           store->section(user, sectionPath(appKey, kNavigationSection)));
    if (registration)
        attributesFromJson(*registration, RegSettings::attributeDefs(),
                           store->section(user, sectionPath(appKey, kRegistrationSection)));
    if (preprocess)
        attributesFromJson(*preprocess, PreprocessSettings::attributeDefs(),
                           store->section(user, sectionPath(appKey, kPreprocessSection)));
    const Json::Value records = store->section(user, sectionPath(appKey, kRecordsSection));
    // `records` is const, so looking up a missing name yields a null value instead of inserting
    // one. Null fails the type checks below, and the current setting stays.
    const Json::Value& locale = records["Locale"];
    if (locale.isString() && isValidLocale(RV_1_1::String::fromUTF8(locale.asString())))
        setLocale(RV_1_1::String::fromUTF8(locale.asString()));
    const Json::Value& unit = records["ExportLengthUnit"];
    // Takes 0 to 8; for -1, 9 or a text the current unit stays.
    if (unit.isInt() && unit.asInt() >= 0 && unit.asInt() < 9) {
        // Reads the whole record, changes one member and sets it back, so the other export
        // settings are kept.
        ExportSettings exportSettings = getExportSettings();
        exportSettings.lengthUnit = unit.asInt();
        setExportSettings(exportSettings);
    }
    const Json::Value& dismissed = records["DismissedNews"];
    // A stored list replaces the whole set, so an empty list clears it, while a missing one leaves
    // it alone. Entries that are not text are passed over.
    if (dismissed.isArray()) {
        DismissedNews set;
        for (const Json::Value& id : dismissed)
            if (id.isString())
                set.insert(RV_1_1::String::fromUTF8(id.asString()));
        if (Attribute* attribute = ensureAttribute(APP_ATTR_DISMISSED_NEWS))
            attribute->setValue(std::move(set));
    }
    // The news feed's address, when the installation names one.
    const Json::Value news = store->section(user, sectionPath(appKey, kNewsSection));
    const Json::Value& newsUrl = news[kNewsBaseUrlValue];
    // Without a stored address the attribute is neither created nor changed.
    if (newsUrl.isString())
        if (Attribute* attribute = ensureAttribute(APP_ATTR_NEWS_BASE_URL))
            attribute->setValue(RV_1_1::String::fromUTF8(newsUrl.asString()));
    const Json::Value keys = store->section(user, sectionPath(appKey, kKeysSection));
    const Json::Value& uiKey = keys[CryptoWrapper::UI_CIPHER_KEY_SETTING];
    // Unlike the values above, a missing entry does not keep the current state: an empty vector is
    // passed on instead. The call goes to CryptoWrapper itself, not to this interface.
    CryptoWrapper::setUiCipherKey(uiKey.isString() ? CryptoWrapper::keyFromHex(uiKey.asString()) : std::vector<uint8_t>());
}

// Collects the values, puts them into the store's sections and saves the store. The model locks
// are taken first and the state's mutex inside them; a caller that already holds the state's mutex
// would deadlock.
bool AppInterface::storeSettings()
{
    // The values are read while no one changes them (changes hold this lock too).
    AllocMainAll lock;
    lock.acquireLocks();
    std::shared_ptr<SettingsStore> store;
    RV_1_1::String appKey;
    RV_1_1::SmartPtr<PreprocessSettings> preprocess;
    RV_1_1::SmartPtr<RegSettings> registration;
    // The three names put in here are the ones loadSettings reads back; a further record has to be
    // added in both places.
    Json::Value records(Json::objectValue);
    {
        // One lock for the whole snapshot, so locale, unit and settings objects belong to the same
        // moment. It ends before getField() below, which needs the mutex again.
        std::lock_guard<std::mutex> lock(settings_->mutex);
        store = settings_->store;
        appKey = settings_->registryKeyPath;
        preprocess = settings_->preprocess;
        registration = settings_->registration;
        records["Locale"] = settings_->locale.stringUTF8();
        records["ExportLengthUnit"] = settings_->exportSettings.lengthUnit;
    }
    // The news items the user dismissed stay dismissed after a restart.
    Json::Value dismissed(Json::arrayValue);
    if (const Attribute* attribute = getAttribute(APP_ATTR_DISMISSED_NEWS))
        if (const auto* set = std::any_cast<DismissedNews>(&attribute->valueData().value))
            for (const RV_1_1::String& id : *set)
                dismissed.append(id.stringUTF8());
    records["DismissedNews"] = std::move(dismissed);
    // Having no store is not a failure: setLogglyOptChoice, for one, then still reports success.
    if (!store)
        return true;
    if (SettingsStore::normalizeKeyPath(appKey.stringUTF8()).empty())
        return false; // nowhere to keep them: never at the store's root
    const char* user = SettingsStore::CURRENT_USER;
    store->setSection(user, sectionPath(appKey, kAttributesSection), attributesToJson(*this, appDefs()));
    // A settings object that does not exist writes no section, so what the store holds for it from
    // earlier is left as it is.
    if (auto nav = getField(kNavigationField))
        store->setSection(user, sectionPath(appKey, kNavigationSection),
                          attributesToJson(*nav, NavigationSettingsField::attributeDefs()));
    if (registration)
        store->setSection(user, sectionPath(appKey, kRegistrationSection),
                          attributesToJson(*registration, RegSettings::attributeDefs()));
    if (preprocess)
        store->setSection(user, sectionPath(appKey, kPreprocessSection),
                          attributesToJson(*preprocess, PreprocessSettings::attributeDefs()));
    store->setSection(user, sectionPath(appKey, kRecordsSection), std::move(records));
    // By now every section has been handed to the store, so save() no longer needs the model. Its
    // result tells the caller whether the settings were stored.
    lock.releaseLocks(); // the file is written without holding the model
    return store->save();
}

} // namespace Yx
