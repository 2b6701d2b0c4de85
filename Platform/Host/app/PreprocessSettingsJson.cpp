/*
 * Turns a JSON object of preprocess settings into a new settings object, all or nothing. A static
 * table maps each accepted key to the member function that checks its value and queues a change.
 * createFromJson runs the queue only after the whole object has passed and assigns the caller's
 * pointer last, so a refused request leaves that pointer as it was. Null JSON gives the factory
 * values.
 */
#include <algorithm>
#include <utility>

#include "Host/app/SettingsObjects.h"

namespace Yx {

const std::vector<std::pair<const std::string*, PreprocessSettings::Prepare>>& PreprocessSettings::keyTable()
{
    using P = PreprocessSettings;
    // Holds the addresses of the key strings, not copies, so the table can be built before those
    // strings, defined in another source file, are initialised. Their text is first read when a
    // name is compared.
    static const std::vector<std::pair<const std::string*, Prepare>> keys = {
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
    return keys;
}

std::unique_ptr<IError> PreprocessSettings::createFromJson(const Json::Value& json,
                                                           RV_1_1::SmartPtr<PreprocessSettings>& settings)
{
    const auto& keys = keyTable();
    RV_1_1::SmartPtr<PreprocessSettings> made(new PreprocessSettings());
    // Null counts as no settings given, whereas an array, a text or a number is refused.
    if (!json.isNull() && !json.isObject())
        return std::make_unique<InvalidValueError>("Settings");
    SettingChanges changes;
    if (json.isObject()) {
        for (const std::string& name : json.getMemberNames()) {
            const auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return *k.first == name; });
            // Names must match exactly, case included. An unknown one fails the whole request,
            // with that name in the error, instead of being skipped.
            if (key == keys.end())
                return std::make_unique<InvalidValueError>(name);
            if (std::unique_ptr<IError> error = key->second(json[name], name, made, changes))
                return error;
        }
    }
    // Nothing can be refused from here on: the closures write values that were already checked and
    // converted.
    for (SettingChange& change : changes)
        change.second();
    settings = made;
    return nullptr;
}

} // namespace Yx
