/*
 * Defines the factory values, checks and attribute numbers of the navigation, registration and
 * preprocess settings. Each kind has a table built on first use, which supplies the attribute
 * definitions and the constructor's starting values. Registration and preprocess updates take two
 * steps: a prepare function checks the JSON value against the table's rule and queues a closure,
 * and the caller runs the queue once it has accepted the request, so a refusal leaves nothing to
 * undo. The attribute number ties tables, getters and prepare functions together, so they have to
 * change together.
 */
#include "Host/app/SettingsObjects.h"

#include <cmath>

#include "Host/app/AppAttributes.h"
#include "Zeduvo/JsonTypes.h"

RV_DEFINE_ROOT_CLASS(Yx::AttrField)
RV_DEFINE_CLASS(Yx::NavigationSettingsField, Yx::AttrField)

namespace Yx {

namespace {

// What a settings value of the registration and preprocess settings must be.
enum class Rule {
    Flag,        // a boolean
    NonNegative, // a number, not boolean, at least 0
    Positive,    // a number, not boolean, greater than 0
    Fraction,    // a number, not boolean, from 0 to 1
    Count,       // a whole number, not boolean, from 1 to the 32-bit maximum
};

// The stored value of an accepted request value, or nothing.
bool convert(const Json::Value& value, Rule rule, std::any& out)
{
    // Flags take JSON booleans only: the number 1 and the text "true" are refused rather than
    // coerced.
    if (rule == Rule::Flag) {
        if (!value.isBool())
            return false;
        out = value.asBool();
        return true;
    }
    if (!value.isNumeric())
        return false;
    // Counts are stored as int, so this branch returns before the common path below, which stores
    // a double.
    if (rule == Rule::Count) {
        int count = 0;
        // toInt32 goes first because it fills count. The floor comparison turns away fractions by
        // itself, whatever toInt32 makes of them. 3 passes and is stored; 2.5 fails because its
        // floor is 2; 0 fails the last test.
        if (!JsonTypes::toInt32(value, count) || std::floor(value.asDouble()) != value.asDouble() || count < 1)
            return false;
        out = count;
        return true;
    }
    const double d = value.asDouble();
    // Fraction is the final arm and has no test of its own, so a new numeric rule would be checked
    // as 0 to 1 until it gets an arm here. 0.0 is accepted by NonNegative and Fraction but not by
    // Positive; 1.5 is refused by Fraction alone. NaN makes these comparisons false and is
    // refused.
    const bool ok = rule == Rule::NonNegative ? d >= 0.0 : rule == Rule::Positive ? d > 0.0 : d >= 0.0 && d <= 1.0;
    if (!ok)
        return false;
    out = d;
    return true;
}

// Has to agree with the type convert puts into the std::any: bool for Flag, int for Count, double
// for the three other rules. Otherwise a definition would announce one type while the attribute
// holds another.
AttrType storedType(Rule rule)
{
    return rule == Rule::Flag ? AttrType::Bool : rule == Rule::Count ? AttrType::Int : AttrType::Double;
}

// One setting of a settings object: attribute number, stored name, rule, factory value.
struct Row {
    // Must be unique within its table, because rowOf stops at the first match.
    uint32_t number;
    // Borrowed, not owned: it points to a literal or, for preprocess rows, into a static key
    // string, both of which outlive the row.
    const char* name;
    Rule rule;
    // std::any keeps the exact type it is given, so the literal has to suit the rule: a Positive
    // row needs 1.0, as a plain 1 would be held as an int.
    std::any factory;
};

// Keeps number, name and stored type in row order; the rule and the factory value stay private to
// this source file.
std::vector<AttrDef> defsOf(const std::vector<Row>& rows)
{
    std::vector<AttrDef> defs;
    for (const Row& row : rows)
        defs.push_back({row.number, row.name, storedType(row.rule)});
    return defs;
}

// Null tells prepare that the number isn't in the table. A returned pointer stays valid because
// the tables are static and never change after they are built.
const Row* rowOf(const std::vector<Row>& rows, uint32_t number)
{
    for (const Row& row : rows)
        if (row.number == number)
            return &row;
    return nullptr;
}

// Checks one requested value and queues its change without touching the target; the prepare
// members of both settings classes end here. On an error the queue is left as it was, so a caller
// can stop and discard it. Changes take effect in the order they were queued if the caller runs
// them front to back, and for a repeated number the later value then wins.
template <class Target>
std::unique_ptr<IError> prepare(const std::vector<Row>& rows, uint32_t number, const Json::Value& value,
                                const std::string& key, RV_1_1::SmartPtr<Target> target, SettingChanges& changes)
{
    const Row* row = rowOf(rows, number);
    std::any converted;
    // The row is tested before its rule is read. An unknown number, a null target and an
    // unsuitable value give the same error, which carries the key.
    if (!row || !target || !convert(value, row->rule, converted))
        return std::make_unique<InvalidValueError>(key);
    // Captures by value, so the closure has its own hold on the target and its own converted
    // value; the JSON and the caller's pointer may be gone when it runs. It keeps the number and
    // looks the attribute up only when the change is applied.
    changes.emplace_back(key, [target, number, converted]() {
        // With no attribute to write to, the change does nothing and reports no error.
        if (Attribute* attribute = target->ensureAttribute(number))
            attribute->valueData().value = converted;
    });
    return nullptr;
}

// The cast on the default navigation mode makes the std::any hold an int, the type storedType
// gives for Count, whatever type SMART has.
const std::vector<Row>& navigationRows()
{
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const std::vector<Row> rows = {
        {NAV_ATTR_3DVIEW_INVERT_MOUSEWHEEL, "InvertMouseWheel", Rule::Flag, false},
        {NAV_ATTR_3DVIEW_USE_POSITIONAL_ZOOM, "UsePositionalZoom", Rule::Flag, true},
        {NAV_ATTR_3DVIEW_DEFAULT_SPEED, "DefaultSpeed", Rule::Positive, 1.0},
        {NAV_ATTR_3DVIEW_ACCELERATED_SPEED, "AcceleratedSpeed", Rule::Positive, 5.0},
        {NAV_ATTR_3DVIEW_DEFAULT_NAVIGATION_MODE, "DefaultNavigationMode", Rule::Count,
         int(NavigationSettingsField::SMART)},
    };
    return rows;
}

// These rules serve the prepare members only. RegSettings::createFromJson checks against its own
// ranges, so a C2C subsampling of 20 is accepted by the Positive rule here but refused there,
// where the upper limit is 10.
const std::vector<Row>& registrationRows()
{
    static const std::vector<Row> rows = {
        {REG_ATTR_USE_AUTO_CLUSTERING, "UseAutoClustering", Rule::Flag, true},
        {REG_ATTR_USE_INCLINOMETER, "UseInclinometer", Rule::Flag, true},
        {REG_ATTR_USE_COMPASS, "UseCompass", Rule::Flag, false},
        {REG_ATTR_MOVE_CLUSTERS_TO_CENTER_SCANS, "MoveClustersToCenterScans", Rule::Flag, false},
        {REG_ATTR_SUBSAMPLING_C2C, "SubsamplingC2C", Rule::Positive, 0.05},
        {REG_ATTR_MAX_ITERATIONS_C2C, "MaxIterationsC2C", Rule::Count, 50},
        {REG_ATTR_MAX_SEARCH_RADIUS_C2C, "MaxSearchRadiusC2C", Rule::Positive, 0.5},
        {REG_ATTR_CALC_TARGET_STATISTICS_C2C, "CalcTargetStatisticsC2C", Rule::Flag, true},
        {REG_ATTR_CALC_TARGET_STATISTICS_TVB, "CalcTargetStatisticsTVB", Rule::Flag, true},
        {REG_ATTR_SUBSAMPLING_TVB, "SubsamplingTVB", Rule::Positive, 0.05},
        {REG_ATTR_RELIABILITY_TVB, "ReliabilityTVB", Rule::Fraction, 0.5},
        {REG_ATTR_USE_SCAN_POSITIONS_TB, "UseScanPositionsTB", Rule::Flag, true},
        {REG_ATTR_FORCE_CORR_BY_NAME_TB, "ForceCorrByNameTB", Rule::Flag, false},
        {REG_ATTR_USE_CHECKERBOARD_NORMALS_TB, "UseCheckerboardNormalsTB", Rule::Flag, true},
        {REG_ATTR_CALC_SCAN_POINT_BASED_STATS_TB, "CalcScanPointBasedStatsTB", Rule::Flag, false},
        {REG_ATTR_TARGET_DISTR_THRESHOLD_TB, "TargetDistrThresholdTB", Rule::NonNegative, 0.5},
        {REG_ATTR_REGISTRATION_REPORT_POINT_ERROR_GOOD, "ReportPointErrorGood", Rule::NonNegative, 0.005},
        {REG_ATTR_REGISTRATION_REPORT_POINT_ERROR_BAD, "ReportPointErrorBad", Rule::NonNegative, 0.02},
        {REG_ATTR_REGISTRATION_REPORT_OVERLAP_GOOD, "ReportOverlapGood", Rule::Fraction, 0.4},
        {REG_ATTR_REGISTRATION_REPORT_OVERLAP_BAD, "ReportOverlapBad", Rule::Fraction, 0.15},
        {REG_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD, "ReportTargetDistanceErrorGood", Rule::NonNegative, 0.005},
        {REG_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_BAD, "ReportTargetDistanceErrorBad", Rule::NonNegative, 0.02},
        {REG_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_GOOD, "ReportTargetVerticalDistanceErrorGood", Rule::NonNegative, 0.005},
        {REG_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_BAD, "ReportTargetVerticalDistanceErrorBad", Rule::NonNegative, 0.02},
        {REG_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_GOOD, "ReportTargetHorizontalDistanceErrorGood", Rule::NonNegative, 0.005},
        {REG_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_BAD, "ReportTargetHorizontalDistanceErrorBad", Rule::NonNegative, 0.02},
        {REG_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_GOOD, "ReportTargetAngleErrorGood", Rule::NonNegative, 0.0175},
        {REG_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_BAD, "ReportTargetAngleErrorBad", Rule::NonNegative, 0.0524},
    };
    return rows;
}

// The preprocess keys in their fixed order; the attribute number is the row's place from 1.
struct PreprocessRow {
    // A pointer, so that this table can be built without reading the key's text.
    const std::string* key;
    Rule rule;
    std::any factory;
};

// Moving or inserting a row renumbers those after it, and the numbers written out in the
// YX_PREPROCESS_PREPARE lines have to follow. A row added at the end becomes number 23; it also
// needs a larger size in the constructor, and an entry in keyTable before createFromJson accepts
// its key.
const std::vector<PreprocessRow>& preprocessRows()
{
    using P = PreprocessSettings;
    static const std::vector<PreprocessRow> rows = {
        {&P::JSON_ATTR_PROCESS_REGISTRATION, Rule::Flag, true},
        {&P::JSON_ATTR_PROCESS_FIND_CHECKERBOARDS, Rule::Flag, true},
        {&P::JSON_ATTR_PROCESS_FIND_SPHERES, Rule::Flag, true},
        {&P::JSON_ATTR_PROCESS_FIND_PLANES, Rule::Flag, false},
        {&P::JSON_ATTR_PROCESS_FIND_MARKER, Rule::Flag, false},
        {&P::JSON_ATTR_PROCESS_APPLY_PICTURES, Rule::Flag, true},
        {&P::JSON_ATTR_PROCESS_ENABLE_LIHDR, Rule::Flag, false},
        {&P::JSON_ATTR_PROCESS_CREATE_SCAN_POINT_CLOUDS, Rule::Flag, true},
        {&P::JSON_ATTR_PROCESS_FILTER_DISTANCE, Rule::Flag, false},
        {&P::JSON_ATTR_PROCESS_FILTER_DISTANCE_MIN, Rule::NonNegative, 0.0},
        {&P::JSON_ATTR_PROCESS_FILTER_DISTANCE_MAX, Rule::Positive, 100.0},
        {&P::JSON_ATTR_PROCESS_FILTER_DARKPOINT, Rule::Flag, true},
        {&P::JSON_ATTR_PROCESS_FILTER_DARKPOINT_REFLECTANCE_THRESHOLD, Rule::Fraction, 0.15},
        {&P::JSON_ATTR_PROCESS_FILTER_STRAY, Rule::Flag, true},
        {&P::JSON_ATTR_PROCESS_FILTER_STRAY_GRID_SIZE, Rule::Count, 3},
        {&P::JSON_ATTR_PROCESS_FILTER_STRAY_DISTANCE_THRESHOLD, Rule::Positive, 0.02},
        {&P::JSON_ATTR_PROCESS_FILTER_STRAY_ALLOCATION_THRESHOLD, Rule::Fraction, 0.5},
        {&P::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT, Rule::Flag, false},
        {&P::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_GRID_SIZE, Rule::Count, 3},
        {&P::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_DISTANCE_THRESHOLD, Rule::Positive, 0.02},
        {&P::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_ALLOCATION_THRESHOLD, Rule::Fraction, 0.5},
        {&P::JSON_ATTR_PROCESS_FILTER_EDGE_ARTIFACT, Rule::Flag, true},
    };
    return rows;
}

// Gives the preprocess rows the shape the other two tables have, so that prepare, defsOf and
// applyFactoryValues serve all three.
const std::vector<Row>& preprocessAttributeRows()
{
    static const std::vector<Row> rows = [] {
        std::vector<Row> out;
        uint32_t number = 1;
        // Here the key strings are read, so the first call has to come after this source file's
        // static strings are initialised; a static initialiser in another file could run earlier.
        // The numbers follow the order: the spheres key, third in the list, gets 3.
        for (const PreprocessRow& row : preprocessRows())
            out.push_back({number++, row.key->c_str(), row.rule, row.factory});
        return out;
    }();
    return rows;
}

// Writes the values without passing them through convert, so a factory value has to meet its row's
// rule by itself. It also puts the attributes in place that RegSettings' copying constructor later
// expects to find.
void applyFactoryValues(AttrContainer& container, const std::vector<Row>& rows)
{
    for (const Row& row : rows)
        if (Attribute* attribute = container.ensureAttribute(row.number))
            attribute->valueData().value = row.factory;
}

} // namespace

// ---- NavigationSettingsField ---------------------------------------------

NavigationSettingsField::NavigationSettingsField() : AttrField(10)
{
    // Gives a new field its table values at once: positional zoom starts on, and the default speed
    // is 1.0.
    applyFactoryValues(*this, navigationRows());
}

const std::vector<AttrDef>& NavigationSettingsField::attributeDefs()
{
    static const std::vector<AttrDef> defs = defsOf(navigationRows());
    return defs;
}

// ---- RegSettings ---------------------------------------------------------

RegSettings::RegSettings() : AttrContainer(REG_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_BAD + 1)
{
    // The base is sized one past the bad limit of the target angle error, which treats that number
    // as the highest. A setting with a higher number calls for a new size.
    applyFactoryValues(*this, registrationRows());
}

// Runs the default constructor first, so the attributes exist with factory values before others
// are copied over them; a null source just leaves those values. The first argument has no effect:
// copy passes 0 and createFromJson passes 1, with the same result.
RegSettings::RegSettings(int /*creationType*/, const RegSettings* source) : RegSettings()
{
    if (!source)
        return;
    // The cast only serves to call getAttribute; the source is read and not changed.
    auto* from = const_cast<RegSettings*>(source);
    // Walks the numbers instead of the table, so numbers without an attribute on either side are
    // passed over.
    for (uint32_t n = 0; n < inlineCount(); ++n)
        if (Attribute* a = from->getAttribute(n))
            if (Attribute* to = getAttribute(n))
                to->valueData() = a->valueData();
}

// The result has attribute values of its own, so changing it later doesn't affect this object.
RV_1_1::SmartPtr<RegSettings> RegSettings::copy() const
{
    return RV_1_1::SmartPtr<RegSettings>(new RegSettings(0, this));
}

const std::vector<AttrDef>& RegSettings::attributeDefs()
{
    static const std::vector<AttrDef> defs = defsOf(registrationRows());
    return defs;
}

// The type given to getAttr in these getters follows the row's rule through storedType: Flag reads
// as bool, Count as int and the other rules as double. Changing a row's rule therefore means
// changing its getter as well.
bool RegSettings::getUseAutoClustering() const { return getAttr<bool>(*this, REG_ATTR_USE_AUTO_CLUSTERING); }
bool RegSettings::getUseInclinometer() const { return getAttr<bool>(*this, REG_ATTR_USE_INCLINOMETER); }
bool RegSettings::getUseCompass() const { return getAttr<bool>(*this, REG_ATTR_USE_COMPASS); }
bool RegSettings::getMoveClustersToCenterScans() const { return getAttr<bool>(*this, REG_ATTR_MOVE_CLUSTERS_TO_CENTER_SCANS); }
double RegSettings::getSubsamplingC2C() const { return getAttr<double>(*this, REG_ATTR_SUBSAMPLING_C2C); }
// The one Count row of the registration table, hence the only int getter among these.
int RegSettings::getMaxIterationsC2C() const { return getAttr<int>(*this, REG_ATTR_MAX_ITERATIONS_C2C); }
double RegSettings::getMaxSearchRadiusC2C() const { return getAttr<double>(*this, REG_ATTR_MAX_SEARCH_RADIUS_C2C); }
bool RegSettings::getCalcTargetStatisticsC2C() const { return getAttr<bool>(*this, REG_ATTR_CALC_TARGET_STATISTICS_C2C); }
bool RegSettings::getCalcTargetStatisticsTVB() const { return getAttr<bool>(*this, REG_ATTR_CALC_TARGET_STATISTICS_TVB); }
double RegSettings::getSubsamplingTVB() const { return getAttr<double>(*this, REG_ATTR_SUBSAMPLING_TVB); }
double RegSettings::getReliabilityTVB() const { return getAttr<double>(*this, REG_ATTR_RELIABILITY_TVB); }
bool RegSettings::getUseScanPositionsTB() const { return getAttr<bool>(*this, REG_ATTR_USE_SCAN_POSITIONS_TB); }
bool RegSettings::getForceCorrByNameTB() const { return getAttr<bool>(*this, REG_ATTR_FORCE_CORR_BY_NAME_TB); }
bool RegSettings::getUseCheckerboardNormalsTB() const { return getAttr<bool>(*this, REG_ATTR_USE_CHECKERBOARD_NORMALS_TB); }
bool RegSettings::getCalcScanPointBasedStatsTB() const { return getAttr<bool>(*this, REG_ATTR_CALC_SCAN_POINT_BASED_STATS_TB); }
double RegSettings::getTargetDistrThresholdTB() const { return getAttr<double>(*this, REG_ATTR_TARGET_DISTR_THRESHOLD_TB); }
double RegSettings::getReportPointErrorGood() const { return getAttr<double>(*this, REG_ATTR_REGISTRATION_REPORT_POINT_ERROR_GOOD); }
double RegSettings::getReportPointErrorBad() const { return getAttr<double>(*this, REG_ATTR_REGISTRATION_REPORT_POINT_ERROR_BAD); }
double RegSettings::getReportOverlapGood() const { return getAttr<double>(*this, REG_ATTR_REGISTRATION_REPORT_OVERLAP_GOOD); }
double RegSettings::getReportOverlapBad() const { return getAttr<double>(*this, REG_ATTR_REGISTRATION_REPORT_OVERLAP_BAD); }

// The generated members differ only in the attribute number; the rule comes from the table row. A
// new setting thus needs a row and a line below. Mind the parameter order: changes, settings, key
// here, but key, settings, changes in the preprocess members.
#define YX_REG_PREPARE(Function, Number)                                                                      \
    std::unique_ptr<IError> RegSettings::Function(const Json::Value& value, SettingChanges& changes,          \
                                                  RV_1_1::SmartPtr<RegSettings> settings, const std::string& key) \
    {                                                                                                         \
        return prepare(registrationRows(), Number, value, key, settings, changes);                            \
    }

YX_REG_PREPARE(prepareUpdateAutoClustering, REG_ATTR_USE_AUTO_CLUSTERING)
YX_REG_PREPARE(prepareUpdateInclinometer, REG_ATTR_USE_INCLINOMETER)
YX_REG_PREPARE(prepareUpdateCompass, REG_ATTR_USE_COMPASS)
YX_REG_PREPARE(prepareUpdateMoveClustersToCenterScans, REG_ATTR_MOVE_CLUSTERS_TO_CENTER_SCANS)
YX_REG_PREPARE(prepareUpdateSubsamplingC2C, REG_ATTR_SUBSAMPLING_C2C)
YX_REG_PREPARE(prepareMaxIterationsC2C, REG_ATTR_MAX_ITERATIONS_C2C)
YX_REG_PREPARE(prepareMaxSearchRadiusC2C, REG_ATTR_MAX_SEARCH_RADIUS_C2C)
YX_REG_PREPARE(prepareCalcTargetStatisticsC2C, REG_ATTR_CALC_TARGET_STATISTICS_C2C)
YX_REG_PREPARE(prepareCalcTargetStatisticsTVB, REG_ATTR_CALC_TARGET_STATISTICS_TVB)
YX_REG_PREPARE(prepareUpdateSubsamplingTVB, REG_ATTR_SUBSAMPLING_TVB)
YX_REG_PREPARE(prepareUpdateReliabilityTVB, REG_ATTR_RELIABILITY_TVB)
YX_REG_PREPARE(prepareUpdateUseScanPositionsTB, REG_ATTR_USE_SCAN_POSITIONS_TB)
YX_REG_PREPARE(prepareUpdateForceCorrByNameTB, REG_ATTR_FORCE_CORR_BY_NAME_TB)
YX_REG_PREPARE(prepareUpdateUseCheckerboardNormalsTB, REG_ATTR_USE_CHECKERBOARD_NORMALS_TB)
YX_REG_PREPARE(prepareUpdateCalcScanPointBasedStats, REG_ATTR_CALC_SCAN_POINT_BASED_STATS_TB)
YX_REG_PREPARE(prepareUpdateTargetDistrThresholdTB, REG_ATTR_TARGET_DISTR_THRESHOLD_TB)

#undef YX_REG_PREPARE

// ---- PreprocessSettings --------------------------------------------------

const std::string PreprocessSettings::JSON_ATTR_PROCESS_REGISTRATION = "Processing.AutoRegistration";
// Each of these texts serves twice: as the key createFromJson accepts and, through
// preprocessAttributeRows, as the attribute's stored name. Editing one changes both.
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FIND_CHECKERBOARDS = "Processing.FindCheckerboards";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FIND_SPHERES = "Processing.FindSpheres";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FIND_PLANES = "Processing.FindPlanes";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FIND_MARKER = "Processing.FindMarker";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_APPLY_PICTURES = "Processing.ApplyPictures";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_ENABLE_LIHDR = "Processing.EnableLiHDR";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_CREATE_SCAN_POINT_CLOUDS = "Processing.CreateScanPointClouds";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_DISTANCE = "Processing.DistanceFilter";
// The dots don't stand for nesting: the shorter key "Processing.DistanceFilter" holds a boolean of
// its own, so both are separate members of one flat object.
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_DISTANCE_MIN = "Processing.DistanceFilter.MinDistance";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_DISTANCE_MAX = "Processing.DistanceFilter.MaxDistance";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_DARKPOINT = "Processing.DarkPointFilter";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_DARKPOINT_REFLECTANCE_THRESHOLD =
    "Processing.DarkPointFilter.ReflectanceThreshold";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_STRAY = "Processing.StrayPointFilter";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_STRAY_GRID_SIZE = "Processing.StrayPointFilter.GridSize";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_STRAY_DISTANCE_THRESHOLD =
    "Processing.StrayPointFilter.DistanceThreshold";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_STRAY_ALLOCATION_THRESHOLD =
    "Processing.StrayPointFilter.AllocationThreshold";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT = "Processing.OldEdgeArtifactFilter";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_GRID_SIZE =
    "Processing.OldEdgeArtifactFilter.GridSize";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_DISTANCE_THRESHOLD =
    "Processing.OldEdgeArtifactFilter.DistanceThreshold";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_OLD_EDGE_ARTIFACT_ALLOCATION_THRESHOLD =
    "Processing.OldEdgeArtifactFilter.AllocationThreshold";
const std::string PreprocessSettings::JSON_ATTR_PROCESS_FILTER_EDGE_ARTIFACT = "Processing.EdgeArtifactFilter";

// 23 is one more than the highest row number, 22, the same pattern as in the RegSettings
// constructor.
PreprocessSettings::PreprocessSettings() : AttrContainer(23)
{
    applyFactoryValues(*this, preprocessAttributeRows());
}

const std::vector<AttrDef>& PreprocessSettings::attributeDefs()
{
    static const std::vector<AttrDef> defs = defsOf(preprocessAttributeRows());
    return defs;
}

// The definitions carry the full request keys as names, the same strings that createFromJson looks
// for.
Json::Value PreprocessSettings::toJson() const
{
    return attributesToJson(*this, attributeDefs());
}

// The number is used twice inside prepare: to find the rule and to pick the attribute to write. A
// wrong one would therefore check and store under another setting.
#define YX_PREPROCESS_PREPARE(Function, Number)                                                               \
    std::unique_ptr<IError> PreprocessSettings::Function(const Json::Value& value, const std::string& key,    \
                                                         RV_1_1::SmartPtr<PreprocessSettings> settings,       \
                                                         SettingChanges& changes)                             \
    {                                                                                                         \
        return prepare(preprocessAttributeRows(), Number, value, key, settings, changes);                     \
    }

// The numbers are places in preprocessRows, counted from 1: 11 is the eleventh row, the maximum
// distance, whose Positive rule refuses 0. Exchanging 4 and 5 would send planes to the marker
// setting without an error, as both are flags.
YX_PREPROCESS_PREPARE(prepareUpdateAutoRegAfterProcess, 1)
YX_PREPROCESS_PREPARE(prepareUpdateFindCheckerboards, 2)
YX_PREPROCESS_PREPARE(prepareUpdateFindSpheres, 3)
YX_PREPROCESS_PREPARE(prepareUpdateFindPlanes, 4)
YX_PREPROCESS_PREPARE(prepareUpdateFindMarker, 5)
YX_PREPROCESS_PREPARE(prepareUpdateApplyPictures, 6)
YX_PREPROCESS_PREPARE(prepareUpdateEnableLiHDR, 7)
YX_PREPROCESS_PREPARE(prepareUpdateCreateScanPointClouds, 8)
YX_PREPROCESS_PREPARE(prepareUpdateApplyDistanceFilter, 9)
YX_PREPROCESS_PREPARE(prepareUpdateDistanceFilterMinDist, 10)
YX_PREPROCESS_PREPARE(prepareUpdateDistanceFilterMaxDist, 11)
YX_PREPROCESS_PREPARE(prepareUpdateApplyDarkPointFilter, 12)
YX_PREPROCESS_PREPARE(prepareUpdateDarkPointFilterReflThreshold, 13)
YX_PREPROCESS_PREPARE(prepareUpdateApplyStrayPointFilter, 14)
YX_PREPROCESS_PREPARE(prepareUpdateStrayPointFilterGridSize, 15)
YX_PREPROCESS_PREPARE(prepareUpdateStrayPointFilterDistance, 16)
YX_PREPROCESS_PREPARE(prepareUpdateStrayPointFilterAllocation, 17)
YX_PREPROCESS_PREPARE(prepareUpdateApplyOldEdgeArtifactFilter, 18)
YX_PREPROCESS_PREPARE(prepareUpdateOldEdgeArtifactFilterGridSize, 19)
YX_PREPROCESS_PREPARE(prepareUpdateOldEdgeArtifactFilterDistance, 20)
YX_PREPROCESS_PREPARE(prepareUpdateOldEdgeArtifactFilterAllocation, 21)
YX_PREPROCESS_PREPARE(prepareUpdateApplyEdgeArtifactFilter, 22)

#undef YX_PREPROCESS_PREPARE

} // namespace Yx
