/*
 * Turns the current selection into a stream of points in project coordinates. RootObject wraps
 * selected scans and the selection box into databases, and these into an octree selection inside a
 * formula of nested field containers. A job takes that formula as input 0, unpacks it and lets
 * each database feed its points to a visitor until the visitor stops, the job is canceled or a
 * read fails. The job manager runs each job on a thread of its own. Input and visitor must be set
 * before the job is queued.
 */
#include "Host/model/PointSelection.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "Geometry/octree/Octree.h"
#include "Host/model/SelectionJob.h"

RV_DEFINE_ROOT_CLASS(Yx::PtSelection3d)

namespace Yx {

namespace {

std::atomic<ProjectCloudDataBaseFactory> cloudFactory{nullptr};

uint8_t grey(float intensity)
{
    // Clamping comes before the scaling, so the result fits a byte: 0.5 gives 128, 1.7 gives 255
    // and -0.2 gives 0.
    return static_cast<uint8_t>(std::lround(std::clamp(intensity, 0.0f, 1.0f) * 255.0f));
}

} // namespace

// Returns the product root times scan: a point is first placed by the scan and then by the root.
// Without a root the scan's own matrix comes out.
Mat4 projectTransformationOf(const PtSetObject& scan, const RootObject* root)
{
    const Mat4 s = scan.getTransformation();
    Mat4 r = identityMat4();
    if (root) {
        // The root's frame is in row-vector form: its transpose acts on columns.
        const auto frame = root->getTransformation();
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                r[i * 4 + j] = frame.m[j][i];
    }
    // Zeroed because the loops below add into it.
    Mat4 out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                out[i * 4 + j] += r[i * 4 + k] * s[k * 4 + j];
    return out;
}

bool ScanPointOctDataBase::getOrigin(std::array<double, 3>&) const
{
    // Leaves the argument untouched; only a database with a single origin overrides this.
    return false;
}

ScanFileDataBase::ScanFileDataBase(RV_1_1::SmartPtr<PtSetObject> scan, const RootObject* root,
                                   std::optional<SelectionBox> box)
    : ScanPointOctDataBase(KIND_SCAN, scan, box), toProject_(projectTransformationOf(*scan, root))
{
}

bool ScanFileDataBase::getOrigin(std::array<double, 3>& origin) const
{
    // The translation column, which is where the scan's own zero point lands in the project.
    origin = {toProject_[3], toProject_[7], toProject_[11]};
    return true;
}

std::filesystem::path spatialFileOf(const PtSetObject& scan)
{
    std::filesystem::path file = scan.getPointFile();
    // replace_extension would turn an empty path into ".qcl", a file name that belongs to no scan.
    if (file.empty())
        return {};
    return file.replace_extension(".qcl");
}

// Prefers the spatial file beside the point file and otherwise goes through the scan's loaded
// points. A visitor that returns false ends the walk early, which still counts as success.
ErrorPtr ScanFileDataBase::forEachPoint(uint16_t value, const std::function<bool(const SelectionPoint&)>& visit) const
{
    const std::filesystem::path spatial = spatialFileOf(*getPtSetObject());
    std::error_code ec;
    // With the error code a missing or unreachable file gives false instead of an exception, and
    // the scan's own points are used.
    if (!spatial.empty() && std::filesystem::is_regular_file(spatial, ec))
        return forEachSpatialPoint(spatial, value, visit);
    ErrorPtr error;
    auto points = getPtSetObject()->points(&error);
    // Passes on the error of the load, or names the point file when the load gave none.
    if (!points)
        return error ? std::move(error) : std::make_unique<ReadError>(getPtSetObject()->getPointFile().string());
    const Mat4& m = toProject_;
    const auto& box = getBox();
    SelectionPoint out;
    out.value = value;
    for (const ScanPoint& p : points->points) {
        out.pos.x = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
        out.pos.y = m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7];
        out.pos.z = m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11];
        // Points with a NaN or infinite coordinate cannot be placed and are left out, with or
        // without a box.
        if (!std::isfinite(out.pos.x) || !std::isfinite(out.pos.y) || !std::isfinite(out.pos.z))
            continue;
        // The box is in project coordinates, so the transformed position is tested and not the raw
        // one.
        if (box && !box->contains(out.pos.x, out.pos.y, out.pos.z))
            continue;
        if (points->hasColor) {
            out.color[0] = p.r;
            out.color[1] = p.g;
            out.color[2] = p.b;
        } else {
            out.color[0] = out.color[1] = out.color[2] = grey(p.intensity);
        }
        if (!visit(out))
            return nullptr;
    }
    return nullptr;
}

ErrorPtr ScanFileDataBase::forEachSpatialPoint(const std::filesystem::path& file, uint16_t value,
                                               const std::function<bool(const SelectionPoint&)>& visit) const
{
    // The spatial file holds the scan's points in its own frame.
    const Mat4& m = toProject_;
    // Filled completely before the first visit, so a visitor that stops early saves no reading,
    // and a read error means that no point was visited.
    Geo::Octree::PointSet found;
    try {
        auto reader = Geo::Octree::Reader::open(file);
        if (const auto& box = getBox()) {
            // The box's corners in the scan's frame (the rigid inverse).
            Eigen::AlignedBox3d query;
            // The bits of c pick the corner: c = 5 (binary 101) takes max x, min y and max z.
            for (int c = 0; c < 8; ++c) {
                const double p[3] = {c & 1 ? box->max[0] : box->min[0], c & 2 ? box->max[1] : box->min[1],
                                     c & 4 ? box->max[2] : box->min[2]};
                // Undoes the placement: subtract the translation, then multiply by the transposed
                // rotation (m[0], m[4], m[8] in the first row). The transpose is the inverse only
                // for a rigid matrix.
                const double d[3] = {p[0] - m[3], p[1] - m[7], p[2] - m[11]};
                query.extend(Eigen::Vector3d(m[0] * d[0] + m[4] * d[1] + m[8] * d[2],
                                             m[1] * d[0] + m[5] * d[1] + m[9] * d[2],
                                             m[2] * d[0] + m[6] * d[1] + m[10] * d[2]));
            }
            reader->queryBox(query, -1, found);
        } else {
            reader->readAll(-1, found);
        }
    } catch (const std::exception&) {
        return std::make_unique<ReadError>(file.string());
    }
    const auto& box = getBox();
    SelectionPoint out;
    out.value = value;
    for (size_t i = 0; i < found.size(); ++i) {
        const Eigen::Vector3f& q = found.points[i];
        out.pos.x = m[0] * q.x() + m[1] * q.y() + m[2] * q.z() + m[3];
        out.pos.y = m[4] * q.x() + m[5] * q.y() + m[6] * q.z() + m[7];
        out.pos.z = m[8] * q.x() + m[9] * q.y() + m[10] * q.z() + m[11];
        // The query box encloses the turned corners. If the scan is rotated it is larger than the
        // selection box, so points outside have to be dropped here.
        if (box && !box->contains(out.pos.x, out.pos.y, out.pos.z))
            continue;
        // Points without an intensity entry come out black.
        out.color[0] = out.color[1] = out.color[2] = grey(i < found.intensity.size() ? found.intensity[i] : 0.0f);
        if (!visit(out))
            break;
    }
    return nullptr;
}

int FieldContainer::getFieldIndex(const std::string& name) const
{
    // The first match wins, so a later field of the same name can be reached only by its index.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].first == name)
            return static_cast<int>(i);
    return -1;
}

RV_1_1::SmartPtr<RV_1_1::RefCounted> FieldContainer::getField(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= fields_.size())
        return {};
    return fields_[static_cast<size_t>(index)].second;
}

int FieldContainer::addField(const std::string& name, RV_1_1::SmartPtr<RV_1_1::RefCounted> value)
{
    fields_.emplace_back(name, std::move(value));
    // The index stays valid, since fields are only appended here.
    return static_cast<int>(fields_.size() - 1);
}

// Builds Output, then the field RESULT_NAME, then Selection. Readers take Output by index 1 and
// the selection by index 0, so the order of the addField calls is part of the format.
RV_1_1::SmartPtr<PtSelectionFormula> PtSelectionFormula::of(RV_1_1::SmartPtr<PtSelection3d> selection)
{
    RV_1_1::SmartPtr<FieldContainer> result(new FieldContainer);
    result->addField("Selection", selection);
    RV_1_1::SmartPtr<FieldContainer> output(new FieldContainer);
    output->addField(JobObjectInOut::RESULT_NAME, result);
    RV_1_1::SmartPtr<PtSelectionFormula> formula(new PtSelectionFormula);
    // The empty Input keeps Output at index 1.
    formula->addField("Input", {});
    formula->addField("Output", output);
    return formula;
}

void setProjectCloudDataBaseFactory(ProjectCloudDataBaseFactory factory)
{
    // Setting null brings back the reading of the scans' own points for a box.
    cloudFactory.store(factory);
}

std::vector<RV_1_1::SmartPtr<PtSetObject>> selectedScans(const Object& object)
{
    // A scan stands for itself; other objects stand for the scans collected below them.
    if (auto* scan = dynamic_cast<const PtSetObject*>(&object))
        return {RV_1_1::SmartPtr<PtSetObject>(const_cast<PtSetObject*>(scan))};
    return collectScans(object);
}

// Whole scans and the box are joined, not intersected: a selected scan gives its points outside
// the box too. Returns null when there is neither an item nor a box.
RV_1_1::SmartPtr<PtSelectionFormula> RootObject::getCurrentSelectionFormula()
{
    const auto items = selection_.items();
    SelectionList::Box b{};
    const bool hasBox = selection_.getBox(b);
    if (items.empty() && !hasBox)
        return {};
    DataBaseSet databases;
    std::set<const PtSetObject*> whole;
    for (const auto& item : items)
        for (const auto& scan : selectedScans(*item))
            if (whole.insert(scan.get()).second)
                databases.insert(RV_1_1::SmartPtr<ScanPointOctDataBase>(new ScanFileDataBase(scan, this, std::nullopt)));
    if (hasBox) {
        // The six box numbers are the minimum corner followed by the maximum corner.
        const SelectionBox box{{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};
        RV_1_1::SmartPtr<ScanPointOctDataBase> cloud;
        if (ProjectCloudDataBaseFactory factory = cloudFactory.load())
            cloud = factory(*this, box);
        if (cloud) {
            databases.insert(cloud);
        } else {
            // Without a project point cloud the box reads the scans' own points.
            for (const auto& scan : collectScans(*this))
                if (!whole.count(scan.get()))
                    databases.insert(RV_1_1::SmartPtr<ScanPointOctDataBase>(new ScanFileDataBase(scan, this, box)));
        }
    }
    RV_1_1::SmartPtr<PtSelectionOctree> octree(new PtSelectionOctree(std::move(databases)));
    return PtSelectionFormula::of(RV_1_1::SmartPtr<PtSelection3d>(new PtSelection3d(octree)));
}

// ---- the selection job

void JobObjectInOutBase::setPermanentInput(int index, RV_1_1::SmartPtr<AttrContainer> input, int)
{
    if (index < 0)
        return;
    // Grows the list up to the index: setting input 2 first leaves 0 and 1 as null inputs.
    if (inputs_.size() <= static_cast<size_t>(index))
        inputs_.resize(static_cast<size_t>(index) + 1);
    inputs_[static_cast<size_t>(index)] = std::move(input);
}

RV_1_1::SmartPtr<AttrContainer> JobObjectInOutBase::getPermanentInput(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= inputs_.size())
        return {};
    return inputs_[static_cast<size_t>(index)];
}

void ProcessSpatialDataJob::setVisitor(RV_1_1::SmartPtr<PointVisitor> visitor, int kind, bool)
{
    visitor_ = std::move(visitor);
    kind_ = kind;
}

ProcessSelectionFormulaJob::ProcessSelectionFormulaJob(int, const Object*) : ProcessSpatialDataJob() {}

// Takes the databases one after the other. The first read error ends the job with that error.
void ProcessSelectionFormulaJob::run()
{
    auto formula = RV_1_1::dynamicCast<PtSelectionFormula>(getPermanentInput(0));
    RV_1_1::SmartPtr<PtSelection3d> selection;
    if (formula)
        if (auto output = RV_1_1::dynamicCast<FieldContainer>(formula->getField(1)))
            if (auto result = RV_1_1::dynamicCast<FieldContainer>(
                    output->getField(output->getFieldIndex(JobObjectInOut::RESULT_NAME))))
                selection = RV_1_1::dynamicCast<PtSelection3d>(result->getField(0));
    auto octree = selection ? selection->getOctreeSelection() : RV_1_1::SmartPtr<PtSelectionOctree>();
    // With nothing to visit, or nobody to visit it, the job completes without an error.
    if (!octree || !visitor_)
        return complete(nullptr);
    uint16_t value = 0;
    for (const auto& database : octree->getDataBases()) {
        // Numbers the databases from 1 so that a visitor can tell them apart; from the 65535th on
        // they share 65535 instead of wrapping to 0.
        value = value < 0xFFFF ? static_cast<uint16_t>(value + 1) : value;
        bool stopped = false;
        ErrorPtr error = database->forEachPoint(value, [this, &stopped](const SelectionPoint& p) {
            // Cancellation is looked at before each point, so a canceled job ends within a
            // database as well.
            if (isCanceled() || !visitor_->visit(p)) {
                stopped = true;
                return false;
            }
            return true;
        });
        if (error)
            return complete(std::move(error));
        // Returning false from the callback ends one database only; this ends the rest.
        if (stopped)
            break;
    }
    // A visitor that stops by itself is a success; a canceled job reports a CancellationError.
    complete(isCanceled() ? std::make_unique<CancellationError>() : nullptr);
}

JobManagerCompletion::~JobManagerCompletion()
{
    // Jobs use this object's mutex and condition when they finish, so it must not go before the
    // last one has.
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

void JobManagerCompletion::queueJob(RV_1_1::SmartPtr<ProcessSpatialDataJob> job, int)
{
    if (!job)
        return;
    {
        // Counted before the thread starts; otherwise the destructor could see zero and finish
        // while a job is about to run.
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }
    // A thread of its own that nobody joins; the manager waits for the
    // running jobs when it goes.
    std::thread([this, job] {
        job->run();
        std::lock_guard<std::mutex> lock(mutex_);
        // Notifies with the mutex held, so the destructor cannot return and destroy idle_ during
        // the call.
        if (--running_ == 0)
            idle_.notify_all();
    }).detach();
}

JobManagerInterface* ModelContext::getJobManagerInterface() const
{
    // Made at the first request; the lock keeps two callers from making two managers. The context
    // owns the manager, so the pointer is not the caller's to delete.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!jobs_)
        jobs_ = std::make_shared<JobManagerInterface>();
    return jobs_.get();
}

RV_1_1::SmartPtr<PtSelection3d> selection3dOfFormula(const RV_1_1::SmartPtr<PtSelectionFormula>& formula)
{
    // Follows the layout that PtSelectionFormula::of builds and returns null as soon as a step is
    // missing or of another type.
    if (!formula)
        return {};
    auto output = RV_1_1::dynamicCast<FieldContainer>(formula->getField(1));
    if (!output)
        return {};
    const int index = output->getFieldIndex(JobObjectInOut::RESULT_NAME);
    if (index < 0)
        return {};
    auto result = RV_1_1::dynamicCast<FieldContainer>(output->getField(index));
    auto selection = result ? RV_1_1::dynamicCast<PtSelection3d>(result->getField(0)) : RV_1_1::SmartPtr<PtSelection3d>();
    if (!selection || !selection->getClass().isDerivedFrom(PtSelection3d::Class()))
        return {};
    return selection;
}

} // namespace Yx
