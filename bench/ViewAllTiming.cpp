/*
 * Measures how long the view service takes for viewAll on a sample project written for the
 * purpose, and reports median and maximum. The services must be registered before the call.
 * Failures before the project is open return at once; later ones only fill in the error and still
 * reach closeProject().
 */
#include "ViewAllTiming.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Host/app/AppInterface.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "Servex/views/ViewService.h"
#include "Zeduvo/ServiceLocator.h"

namespace bench {

ViewAllTiming timeViewAll(const std::filesystem::path& directory)
{
    ViewAllTiming timing;
    auto views = Yx::ServiceLocator::getService<Yx::IViewService>();
    Yx::Models* models = Yx::Models::getOrCreate();
    Yx::AppInterface* app = models->appInterface();
    if (!views || !app) {
        timing.error = "no view service or application";
        return timing;
    }
    const auto dir = directory / "sample-project";
    // A non-null ErrorPtr means failure, and openProject() below likewise returns something true
    // when it fails.
    if (Yx::ErrorPtr error = Yx::SampleProject::write(dir)) {
        timing.error = error->toJson().toStyledString();
        return timing;
    }
    if (app->openProject(RV_1_1::String::fromUTF8((dir / (Yx::SampleProject::PROJECT_NAME + ".rvproj")).string()))) {
        timing.error = "the sample project does not open";
        return timing;
    }
    RV_1_1::SmartPtr<Yx::Object> root = models->context(Yx::Models::CURRENT)->root();
    for (const auto& scan : Yx::collectScans(*root))
        timing.points += scan->getPointCount();

    Yx::Uuid view;
    // The conditions run in order: create the view, then one untimed viewAll, and only if both
    // succeed the timed loop.
    if (Yx::ErrorPtr error = views->create3dView(root, view, false)) {
        timing.error = error->toJson().toStyledString();
    } else if (Yx::ErrorPtr first = views->viewAll(view, nullptr)) { // loads the points
        timing.error = first->toJson().toStyledString();
    } else {
        std::vector<double> millis;
        for (int i = 0; i < 20; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (Yx::ErrorPtr error = views->viewAll(view, nullptr)) {
                timing.error = error->toJson().toStyledString();
                break;
            }
            millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // After a failure partway, the figures cover the runs completed before it; if the first
        // run fails, they stay 0. With all 20 runs the median is index 10, the upper of the two
        // middle values.
        if (!millis.empty()) {
            std::sort(millis.begin(), millis.end());
            timing.runs = static_cast<int>(millis.size());
            timing.medianMillis = millis[millis.size() / 2];
            timing.maxMillis = millis.back();
        }
    }
    app->closeProject();
    return timing;
}

} // namespace bench
