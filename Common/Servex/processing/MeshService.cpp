/*
 * Gathers the points of a selection and hands them to the meshing library in the form it reads. A
 * job collects the points in project coordinates while the calling thread waits for it; they can
 * then be thinned to a cap and wrapped, together with the scanner positions, as the library's
 * point source. That source refers to the caller's point vector, so the vector must outlive it and
 * must be thinned beforehand. The rest translates meshing parameters into library settings,
 * library result codes into service errors, and refreshes the 3D views once a folder of meshes has
 * been added.
 */
#include "Servex/processing/MeshService.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "Host/app/AppInterface.h"
#include "Host/model/Layers.h"
#include "Host/model/ObjectCommands.h"
#include "Host/model/SelectionJob.h"
#include "Host/project/ScanDataRepository.h"
#include "Host/ui/UiThread.h"
#include "Host/view/Ri3d.h"
#include "Host/view/Viewers.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

namespace {

const char* const SITE_NO_JOB_MANAGER = "E3C09B71-4A28-4D5F-86E2-95B1D7F40C38";
const char* const SITE_UNKNOWN_RESULT = "58F2A6D3-17B9-4C04-AE61-3D0C8B95E7F2";

// The selection's points for the meshing library: each point's 16-bit value
// is the position (plus one) of its database; a database's scanner is its
// origin, and points of the project point cloud (several scanners) take the
// nearest scanner of the project.
class ScanPtDVectorPoints : public Meshwerk::PointsInterf {
public:
    ScanPtDVectorPoints(const std::vector<SelectionPoint>& points, std::vector<std::optional<std::array<double, 3>>> origins,
                        std::vector<std::array<double, 3>> scanners)
        : points_(points), origins_(std::move(origins)), scanners_(std::move(scanners))
    {
    }
    size_t size() const override { return points_.size(); }
    std::array<double, 3> position(size_t i) const override
    {
        const auto& p = points_[i].pos;
        return {p.x, p.y, p.z};
    }
    std::array<uint8_t, 3> color(size_t i) const override
    {
        const auto& c = points_[i].color;
        return {c[0], c[1], c[2]};
    }
    // Each selection point carries a colour, so the answer depends just on whether there are
    // points.
    bool hasColor() const override { return !points_.empty(); }
    // Tries the point's own database first and then the nearest scanner. It returns false, leaving
    // `o` untouched, when the database gives no origin and the project has no scanners.
    bool origin(size_t i, std::array<double, 3>& o) const override
    {
        // The number counts from one: value 3 reads origins_[2]. Zero, a number past the end or a
        // database without an origin leads to the scanner search.
        const size_t k = points_[i].value;
        if (k >= 1 && k <= origins_.size() && origins_[k - 1]) {
            o = *origins_[k - 1];
            return true;
        }
        if (scanners_.empty())
            return false;
        const auto& p = points_[i].pos;
        // Squared distances give the same order as real ones, so no root is taken. On a tie the
        // earlier scanner stays.
        double best = std::numeric_limits<double>::max();
        for (const auto& s : scanners_) {
            const double d = (s[0] - p.x) * (s[0] - p.x) + (s[1] - p.y) * (s[1] - p.y) + (s[2] - p.z) * (s[2] - p.z);
            if (d < best) {
                best = d;
                o = s;
            }
        }
        return true;
    }

private:
    // A reference, not a copy, to avoid doubling a large point set; the owner must keep the vector
    // alive and unchanged.
    const std::vector<SelectionPoint>& points_;
    std::vector<std::optional<std::array<double, 3>>> origins_;
    std::vector<std::array<double, 3>> scanners_;
};

} // namespace

// Shows the meshes folder in the 3D views of the root's project (UI thread):
// their content is measured anew, so that the new meshes count in their
// extent and in view-all.
void addMeshesFolderToViewers(const RV_1_1::SmartPtr<Object>& root, const RV_1_1::SmartPtr<Transform>& folder)
{
    // Serves to skip the views that belong to another project.
    ModelContext* ctx = findContextOf(root.get());
    for (BaseViewer* viewer : BaseViewer::getViewerList()) {
        auto* view3d = dynamic_cast<Base3dViewer*>(viewer);
        if (!view3d || view3d->getModelContext() != ctx)
            continue;
        Ri3d::OglViewer* ogl = view3d->getOglViewer();
        if (!ogl || !ogl->getRoot())
            continue;
        auto shown = viewer->getShownObject();
        // A view with no shown object is not skipped; its bounds are measured anew as well.
        if (shown && !shown->contains(folder.get()))
            continue; // the view shows another part of the tree
        ogl->getRoot()->invalidateBounds();
    }
}

// Origins of the selection's databases, in the set's order, and every
// scanner of the project. Under the model lock.
namespace {

void originsOf(const DataBaseSet& databases, const Object* root, std::vector<std::optional<std::array<double, 3>>>& origins,
               std::vector<std::array<double, 3>>& scanners)
{
    for (const auto& db : databases) {
        std::array<double, 3> o;
        // A database without an origin still takes a slot. Leaving it out would shift the later
        // ones and give points the scanner of another database.
        origins.push_back(db->getOrigin(o) ? std::optional(o) : std::nullopt);
    }
    if (const auto* r = dynamic_cast<const RootObject*>(root))
        for (const auto& scan : collectScans(*r)) {
            const Mat4 m = projectTransformationOf(*scan, r);
            // Mat4 keeps its translation in elements 3, 7 and 11, unlike Mat4d in the placement
            // code, where it is in 12 to 14.
            scanners.push_back({m[3], m[7], m[11]});
        }
}

} // namespace

// `points` is passed on by reference, so a temporary must not be given here. The origins and
// scanners are moved into the source.
std::unique_ptr<Meshwerk::PointsInterf> makeSelectionPoints(const std::vector<SelectionPoint>& points,
                                                            const DataBaseSet& databases, const Object* root)
{
    std::vector<std::optional<std::array<double, 3>>> origins;
    std::vector<std::array<double, 3>> scanners;
    originsOf(databases, root, origins, scanners);
    return std::make_unique<ScanPtDVectorPoints>(points, std::move(origins), std::move(scanners));
}

// OK becomes null, so a caller can return the result directly. The library reports just a code,
// hence the "Unknown file" in read and write errors.
std::unique_ptr<IError> meshwerkErrorToError(Meshwerk::Error code)
{
    switch (code) {
    case Meshwerk::OK: return nullptr;
    case Meshwerk::READ_ERROR: return std::make_unique<ReadError>("Unknown file");
    case Meshwerk::WRITE_ERROR: return std::make_unique<WriteError>("Unknown file");
    case Meshwerk::INVALID_INPUT:
    case Meshwerk::INVALID_PARAMETER: return std::make_unique<InvalidValueError>();
    case Meshwerk::CANCELLED: return std::make_unique<CancellationError>();
    case Meshwerk::OUT_OF_MEMORY: return std::make_unique<OutOfMemoryError>();
    default: return makeUnexpectedError(SITE_UNKNOWN_RESULT);
    }
}

Meshwerk::ExpertParams MeshService::expertParams(const MeshingParameters& params)
{
    struct Preset {
        int neighbours;
        double spacing;
    };
    // Presets are numbered from 1, so preset 4 takes the entry {50, 0.005}.
    static const Preset PRESETS[] = {{10, 0.01}, {20, 0.01}, {40, 0.01}, {50, 0.005}, {60, 0.001}};
    Meshwerk::ExpertParams e;
    // The flag exchanges the values 4 and 1 between this factor and colorNeighbours below; change
    // the two lines together.
    e.normalRadiusFactor = params.swapExpertFactors ? 1.0f : 4.0f;
    e.threads = -1;
    e.maxDepth = 11;
    e.colorNeighbours = params.swapExpertFactors ? 4.0f : 1.0f;
    e.linearFit = false;
    const double fraction = params.percent * 0.01;
    // Keeps the fraction between 0 and 1: 25 percent gives 0.25, 150 gives 1 and -5 gives 0.
    e.densityFraction = fraction <= 0 ? 0.0 : (fraction >= 1 ? 1.0 : fraction);
    e.orientByTangentPlanes = false;
    e.usePreset = params.preset >= 1 && params.preset <= 5;
    // A preset outside 1 to 5 switches usePreset off, but the two fields are still filled with
    // defined values.
    const Preset preset = e.usePreset ? PRESETS[params.preset - 1] : Preset{10, 0.001};
    e.presetNeighbours = preset.neighbours;
    e.presetSpacing = preset.spacing;
    return e;
}

// Queues a job that collects the points and blocks until it ends, so it must not be called with
// the model lock held. The points are appended to `points`; on an error nothing is added.
std::unique_ptr<IError> MeshService::getSelectedPoints(RV_1_1::SmartPtr<PtSelectionFormula> selection,
                                                       std::vector<SelectionPoint>& points, double distance,
                                                       const RV_1_1::SmartPtr<Logger>& logger,
                                                       const std::shared_ptr<ICancelInfo>& cancel)
{
    logger->logOperation(L"Mesh Service # getSelectedPoints");
    ModelContext* ctx = getModels()->context(Models::CURRENT);
    AllocMain lock(true, ctx);
    if (!selection)
        return std::make_unique<InvalidValueError>("Selection missing");
    RV_1_1::SmartPtr<ProcessSelectionFormulaJob> job(new ProcessSelectionFormulaJob(0, nullptr));
    job->initialize(0, 0);
    job->setPermanentInput(0, RV_1_1::SmartPtr<AttrContainer>(selection.get()), 0);
    using Container = ScanPtSubsampleContainerBase<SelectionPoint>;
    // Shared by the visitor, which fills it during the job, and this function, which reads it
    // after the job has ended.
    RV_1_1::SmartPtr<Container> container(new Container(distance));
    RV_1_1::SmartPtr<CollectPointsInContainerVisitor<SelectionPoint, Container>> visitor(
        new CollectPointsInContainerVisitor<SelectionPoint, Container>(container));
    // createMesh relies on this: it moves the finished mesh from project coordinates back into the
    // root's frame.
    visitor->setProjectCoordinates(true);
    job->setVisitor(visitor, 9, true);
    const auto start = std::chrono::steady_clock::now();
    JobManagerInterface* jobs = ctx ? ctx->getJobManagerInterface() : nullptr;
    JobManagerCompletion* completion = jobs ? jobs->getCompletionJobManager() : nullptr;
    if (!completion)
        return makeUnexpectedError(SITE_NO_JOB_MANAGER);
    // Given up before the wait; otherwise everyone else who needs the model lock would be held up
    // for as long as the job runs.
    lock.release();
    logger->log(L"Mesh Service # getSelectedPoints # Add ProcessSelectionFormulaJob to completion queue");
    completion->queueJob(RV_1_1::SmartPtr<ProcessSpatialDataJob>(job.get()), 1);
    while (!job->isComplete()) {
        if (cancel && cancel->isCanceled()) {
            // The caller has gone: the job is told to stop and left to end
            // on its own (it holds what it works on).
            job->cancel();
            return std::make_unique<CancellationError>();
        }
        // The pause keeps the wait from using a full processor core, and a cancellation is noticed
        // after about a tenth of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", std::round(elapsed * 1000.0) / 1000.0);
    logger->log(RV_1_1::String::fromUTF8(
        std::string("Mesh Service # getSelectedPoints # ProcessSelectionFormulaJob is finished - Time: ") + text
        + " seconds"));
    // Asked after completion, before any points are taken over. Just the error's "Name" is carried
    // on, as an empty text if it has none.
    if (const IError* error = job->getError())
        return std::make_unique<ReadError>(error->toJson().get("Name", "").asString());
    AllocMain again(true, ctx);
    // Room is made for the points already there plus the new ones, so the loop does not
    // reallocate.
    points.reserve(points.size() + container->size());
    for (const SelectionPoint& p : *container)
        points.push_back(p);
    logger->log(RV_1_1::String::fromUTF8("Mesh Service # getSelectedPoints # Num Points of selection: "
                                         + std::to_string(points.size())));
    return nullptr;
}

// Thins the vector in place to the cap and passes the library's messages to the log. The result is
// null in every case, so createMesh can ignore it.
std::unique_ptr<IError> MeshService::subsamplePoints(std::vector<SelectionPoint>& points, std::size_t cap,
                                                     double distance, const RV_1_1::SmartPtr<Logger>& logger)
{
    Geo::Subsample::reduceToCap(points, cap, distance, SelectionPointPosition(), [&logger](const std::string& text) {
        logger->log(RV_1_1::String::fromUTF8("Mesh Service # Subsample points # " + text));
    });
    return nullptr;
}

} // namespace Yx
