// view_all_bench: view all on a 3D view of the sample project's three scans.
// The sample project is written to a temporary directory and opened; a 3D
// view of the project's root is created and its scans' points are loaded.
// Then, on the UI thread, each round sends the view its full update request
// (which drops the cached bounds) and fits the camera, as the view service
// does: the bounds are recomputed from every point under its scan's
// transformation. Prints the median and the slowest round; the target is
// under 20 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "Host/ui/UiThread.h"
#include "Host/view/Ri3d.h"
#include "Host/view/Viewers.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const fs::path dir = fs::temp_directory_path() / ("servex-viewall-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    int status = 0;
    {
        Yx::HostRuntime runtime(Yx::HostRuntime::Options{});
        if (Yx::ErrorPtr e = Yx::SampleProject::write(dir)) {
            std::fprintf(stderr, "cannot write the sample project: %s\n", e->toJson().toStyledString().c_str());
            return 1;
        }
        if (runtime.app().openProject(RV_1_1::String::fromUTF8((dir / (Yx::SampleProject::PROJECT_NAME + ".rvproj")).string()))
            != 0) {
            std::fprintf(stderr, "cannot open the sample project\n");
            return 1;
        }
        RV_1_1::SmartPtr<Yx::Object> root = runtime.models().context(Yx::Models::CURRENT)->root();
        auto* view = dynamic_cast<Yx::Base3dViewer*>(runtime.app().create3dView(root, nullptr, false, 0));
        const auto scans = Yx::collectScans(*root);
        size_t points = 0;
        for (const auto& scan : scans)
            if (auto p = scan->points())
                points += p->points.size();
        if (!view || scans.size() != 3 || points == 0) {
            std::fprintf(stderr, "no view of three scans with points\n");
            return 1;
        }

        std::vector<double> times;
        Yx::Box box;
        Ri3d::CameraState state;
        runtime.uiThread()->runAndWait([&] {
            Ri3d::Camera* camera = view->getOglViewer()->getRoot()->getCamera();
            for (int i = 0; i < rounds; ++i) {
                const auto start = Clock::now();
                int64_t all = -1;
                view->requestUpdate(all);
                camera->viewAll(true);
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            box = view->getOglViewer()->getRoot()->getBoundingBox();
            state = camera->getState();
        });
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        std::printf("view all, 3 scans, %zu points, %d rounds: median %.2f ms, slowest %.2f ms (target < 20 ms)\n",
                    points, rounds, median, times.back());
        std::printf("box (%.2f, %.2f, %.2f) - (%.2f, %.2f, %.2f), camera at (%.2f, %.2f, %.2f)\n", box.min.x,
                    box.min.y, box.min.z, box.max.x, box.max.y, box.max.z, state.position.x, state.position.y,
                    state.position.z);
        status = median < 20.0 ? 0 : 2;
    }
    fs::remove_all(dir);
    return status;
}
