#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/app/AttrTable.h"
#include "Host/app/SettingsRecords.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/YxClass.h"
#include "Host/model/Attributes.h"
#include "Zeduvo/Errors.h"

namespace Yx {

// A reference-counted attribute container held in a numbered field of the
// application interface.
class AttrField : public AttrContainer {
    RV_DECLARE_ROOT_CLASS(AttrField)
public:
    explicit AttrField(uint32_t inlineCount) : AttrContainer(inlineCount) {}
};

// The 3D view's navigation settings (field 5 of the application interface).
class NavigationSettingsField : public AttrField {
    RV_DECLARE_CLASS(NavigationSettingsField)
public:
    enum NAVIGATION_HANDLER { FLY = 0, EXAMINE = 1, SMART = 2 };

    // Factory values.
    NavigationSettingsField();
    static const std::vector<AttrDef>& attributeDefs();
};

// The registration settings of the application.
class RegSettings : public AttrContainer {
public:
    using Prepare = std::unique_ptr<IError> (*)(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>,
                                                const std::string&);

    // Factory values.
    RegSettings();
    // As the application makes them: creation type 0 gives the factory
    // values; with a source, a copy of its values.
    RegSettings(int creationType, const RegSettings* source);
    // The host's copy operation.
    RV_1_1::SmartPtr<RegSettings> copy() const;
    static const std::vector<AttrDef>& attributeDefs();

    bool getUseAutoClustering() const;
    bool getUseInclinometer() const;
    bool getUseCompass() const;
    bool getMoveClustersToCenterScans() const;
    double getSubsamplingC2C() const;
    int getMaxIterationsC2C() const;
    double getMaxSearchRadiusC2C() const;
    bool getCalcTargetStatisticsC2C() const;
    bool getCalcTargetStatisticsTVB() const;
    double getSubsamplingTVB() const;
    double getReliabilityTVB() const;
    bool getUseScanPositionsTB() const;
    bool getForceCorrByNameTB() const;
    bool getUseCheckerboardNormalsTB() const;
    bool getCalcScanPointBasedStatsTB() const;
    double getTargetDistrThresholdTB() const;
    double getReportPointErrorGood() const;
    double getReportPointErrorBad() const;
    double getReportOverlapGood() const;
    double getReportOverlapBad() const;

    // Settings for one registration (RegSettingsJson.cpp): a copy of the
    // application's (factory values when it has none) with the members of
    // `json` applied: "Method" (a text of the registration-method table),
    // the cloud, top-view and target keys and the report thresholds of the
    // settings object. An InvalidValueError names a member of the wrong
    // type or range; other members are ignored.
    static std::unique_ptr<IError> createFromJson(const Json::Value& json, RV_1_1::SmartPtr<RegSettings>& settings);
    // The registration method (Yx::AppInterface::AUTOMATIC_REGISTRATION_METHOD);
    // when none was set, the application's automatic method.
    int getRegistrationType() const;
    void setRegistrationType(int type) { registrationType_ = type; }

    // Each checks a request value for one key and, when it is accepted,
    // appends the change that writes it; an unusable value is refused with
    // an invalid-value error naming the key.
    static std::unique_ptr<IError> prepareUpdateAutoClustering(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateInclinometer(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateCompass(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateMoveClustersToCenterScans(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateSubsamplingC2C(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareMaxIterationsC2C(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareMaxSearchRadiusC2C(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareCalcTargetStatisticsC2C(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareCalcTargetStatisticsTVB(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateSubsamplingTVB(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateReliabilityTVB(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateUseScanPositionsTB(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateForceCorrByNameTB(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateUseCheckerboardNormalsTB(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateCalcScanPointBasedStats(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);
    static std::unique_ptr<IError> prepareUpdateTargetDistrThresholdTB(const Json::Value&, SettingChanges&, RV_1_1::SmartPtr<RegSettings>, const std::string&);

private:
    int registrationType_ = -1; // -1: the application's automatic method
};

// The scan pre-processing settings of the application.
class PreprocessSettings : public AttrContainer {
public:
    using Prepare = std::unique_ptr<IError> (*)(const Json::Value&, const std::string&,
                                                RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);

    static const std::string JSON_ATTR_PROCESS_REGISTRATION;
    static const std::string JSON_ATTR_PROCESS_FIND_CHECKERBOARDS;
    static const std::string JSON_ATTR_PROCESS_FIND_SPHERES;
    static const std::string JSON_ATTR_PROCESS_FIND_PLANES;
    static const std::string JSON_ATTR_PROCESS_FIND_MARKER;
    static const std::string JSON_ATTR_PROCESS_APPLY_PICTURES;
    static const std::string JSON_ATTR_PROCESS_ENABLE_LIHDR;
    static const std::string JSON_ATTR_PROCESS_CREATE_SCAN_POINT_CLOUDS;
    static const std::string JSON_ATTR_PROCESS_FILTER_DISTANCE;
    static const std::string JSON_ATTR_PROCESS_FILTER_DISTANCE_MIN;
    static const std::string JSON_ATTR_PROCESS_FILTER_DISTANCE_MAX;
    static const std::string JSON_ATTR_PROCESS_FILTER_DARKPOINT;
    static const std::string JSON_ATTR_PROCESS_FILTER_DARKPOINT_REFLECTANCE_THRESHOLD;
    static const std::string JSON_ATTR_PROCESS_FILTER_STRAY;
    static const std::string JSON_ATTR_PROCESS_FILTER_STRAY_GRID_SIZE;
    static const std::string JSON_ATTR_PROCESS_FILTER_STRAY_DISTANCE_THRESHOLD;
    static const std::string JSON_ATTR_PROCESS_FILTER_STRAY_ALLOCATION_THRESHOLD;
    static const std::string JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT;
    static const std::string JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_GRID_SIZE;
    static const std::string JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_DISTANCE_THRESHOLD;
    static const std::string JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_ALLOCATION_THRESHOLD;
    static const std::string JSON_ATTR_PROCESS_FILTER_EDGE_ARTIFACT;

    // Factory values.
    PreprocessSettings();
    static const std::vector<AttrDef>& attributeDefs();

    // The settings' own JSON form: one member per key.
    Json::Value toJson() const;
    // Settings of the factory values with the members of `json` (an object
    // of the keys above, or null for none) applied; a key that is not one of
    // them or a value its key refuses gives an InvalidValueError naming the key.
    // (PreprocessSettingsJson.cpp)
    static std::unique_ptr<IError> createFromJson(const Json::Value& json, RV_1_1::SmartPtr<PreprocessSettings>& settings);
    // The settings' keys with the function that checks and records a change
    // of each, in the order the settings list them.
    static const std::vector<std::pair<const std::string*, Prepare>>& keyTable();

    // Each checks a request value for one key and, when it is accepted,
    // appends the change that writes it.
    static std::unique_ptr<IError> prepareUpdateAutoRegAfterProcess(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateFindCheckerboards(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateFindSpheres(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateFindPlanes(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateFindMarker(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateApplyPictures(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateEnableLiHDR(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateCreateScanPointClouds(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateApplyDistanceFilter(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateDistanceFilterMinDist(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateDistanceFilterMaxDist(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateApplyDarkPointFilter(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateDarkPointFilterReflThreshold(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateApplyStrayPointFilter(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateStrayPointFilterGridSize(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateStrayPointFilterDistance(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateStrayPointFilterAllocation(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateApplyOldEdgeArtifactFilter(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateOldEdgeArtifactFilterGridSize(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateOldEdgeArtifactFilterDistance(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateOldEdgeArtifactFilterAllocation(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
    static std::unique_ptr<IError> prepareUpdateApplyEdgeArtifactFilter(const Json::Value&, const std::string&, RV_1_1::SmartPtr<PreprocessSettings>, SettingChanges&);
};

} // namespace Yx
