#include "ViewAllTiming.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Host/engines/PointFile.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Servex/views/ViewService.h"
#include "Zeduvo/ServiceLocator.h"

namespace bench {

ViewAllTiming timeViewAll(const std::filesystem::path& directory)
{
    ViewAllTiming timing;
    auto views = Yx::ServiceLocator::getService<Yx::IViewService>();
    if (!views) {
        timing.error = "no view service";
        return timing;
    }
    const Yx::SampleScene::Scene scene = Yx::SampleScene::generate();
    const auto dir = directory / "sample-project";
    std::filesystem::create_directories(dir);

    RV_1_1::SmartPtr<Yx::RootObject> root(new Yx::RootObject());
    RV_1_1::SmartPtr<Yx::ScanManager> manager(new Yx::ScanManager());
    root->addChild(manager);
    for (const auto& s : scene.scans) {
        Yx::ScanPoints points;
        points.width = s.width;
        points.height = s.height;
        points.hasColor = true;
        for (const auto& p : s.points)
            points.points.push_back({p.x, p.y, p.z, p.intensity, p.r, p.g, p.b});
        points.gridIndex = s.gridIndex;
        const auto file = dir / (s.name + ".ply");
        if (Yx::PointFile::write(file, points)) {
            timing.error = "cannot write " + file.string();
            return timing;
        }
        RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject(RV_1_1::String::fromUTF8(s.name)));
        scan->setTransformation(s.storedPose);
        scan->setPointFile(file);
        scan->setPointInfo(s.width, s.height, s.points.size(), true);
        manager->addChild(scan);
        timing.points += s.points.size();
    }
    Yx::Models* models = Yx::Models::getOrCreate();
    Yx::ModelContext* context = models->openContext();
    context->setProject(nullptr, nullptr, root);

    Yx::Uuid view;
    if (Yx::ErrorPtr error = views->create3dView(RV_1_1::SmartPtr<Yx::Object>(root), view, false)) {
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
        if (!millis.empty()) {
            std::sort(millis.begin(), millis.end());
            timing.runs = static_cast<int>(millis.size());
            timing.medianMillis = millis[millis.size() / 2];
            timing.maxMillis = millis.back();
        }
        views->deleteViewObject(view);
    }
    models->closeContext(context);
    return timing;
}

} // namespace bench
