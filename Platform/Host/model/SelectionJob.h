#pragma once

// The host's job that evaluates a selection formula over the spatial
// databases and shows the selected points to a visitor, the completion job
// manager that runs such jobs on threads of their own, and the visitor that
// collects points into a thinning container.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Geometry/mesh/Subsample.h"
#include "Host/model/PointSelection.h"

namespace Yx {

// A job's state as its attributes show it.
class JobObjectAttrContainer : public Object {
public:
    bool isComplete() const { return complete_.load(std::memory_order_acquire); }
    // The error the job ended with (null when it succeeded or runs).
    const IError* getError() const { return isComplete() ? error_.get() : nullptr; }
    // Asks the job to stop early (it completes without its result).
    void cancel() { canceled_.store(true); }
    bool isCanceled() const { return canceled_.load(); }

protected:
    void complete(ErrorPtr error)
    {
        error_ = std::move(error);
        complete_.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> complete_{false};
    std::atomic<bool> canceled_{false};
    ErrorPtr error_;
};

// A job with inputs; permanent inputs stay for the job's life.
class JobObjectInOutBase : public JobObjectAttrContainer {
public:
    void setPermanentInput(int index, RV_1_1::SmartPtr<AttrContainer> input, int activation);
    RV_1_1::SmartPtr<AttrContainer> getPermanentInput(int index) const;

private:
    std::vector<RV_1_1::SmartPtr<AttrContainer>> inputs_;
};

// Shown each point of a spatial job.
class PointVisitor : public RV_1_1::RefCounted {
public:
    virtual ~PointVisitor() = default;
    // False stops the walk.
    virtual bool visit(const SelectionPoint& point) = 0;
    // The host option: points arrive in project coordinates (as the
    // databases give them) rather than in each scan's own frame.
    void setProjectCoordinates(bool on) { projectCoordinates_ = on; }
    bool projectCoordinates() const { return projectCoordinates_; }

private:
    bool projectCoordinates_ = false;
};

class ProcessSpatialDataJob : public JobObjectInOutBase {
public:
    // The visitor, the kind of points it takes (9: every selected point)
    // and whether the job owns it.
    void setVisitor(RV_1_1::SmartPtr<PointVisitor> visitor, int kind, bool owned);
    // Runs the job on the calling thread; it is complete afterwards.
    virtual void run() = 0;

protected:
    RV_1_1::SmartPtr<PointVisitor> visitor_;
    int kind_ = 0;
};

// Walks the databases of its input formula (permanent input 0) and shows
// their selected points to the visitor. Each point's 16-bit value is the
// position of its database in the selection's set plus one.
class ProcessSelectionFormulaJob : public ProcessSpatialDataJob {
public:
    ProcessSelectionFormulaJob(int creationType = 0, const Object* model = nullptr);
    void initialize(int, int) {}
    void run() override;
};

// Runs queued jobs, each on a thread of its own; waits for them when it goes.
class JobManagerCompletion {
public:
    ~JobManagerCompletion();
    // Starts the job; the priority is recorded and not used.
    void queueJob(RV_1_1::SmartPtr<ProcessSpatialDataJob> job, int priority);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

class JobManagerInterface {
public:
    JobManagerCompletion* getCompletionJobManager() { return &completion_; }

private:
    JobManagerCompletion completion_;
};

// The thinning container of scan points (Geometry/mesh/Subsample.h).
struct SelectionPointPosition {
    std::array<double, 3> operator()(const SelectionPoint& p) const { return {p.pos.x, p.pos.y, p.pos.z}; }
};

template <class Point>
class ScanPtSubsampleContainerBase : public RV_1_1::RefCounted,
                                     public Geo::Subsample::ThinningContainer<Point, SelectionPointPosition> {
public:
    explicit ScanPtSubsampleContainerBase(double distance)
        : Geo::Subsample::ThinningContainer<Point, SelectionPointPosition>(distance)
    {
    }
};

// Adds each point it is shown to its container.
template <class Point, class Container>
class CollectPointsInContainerVisitor : public PointVisitor {
public:
    explicit CollectPointsInContainerVisitor(RV_1_1::SmartPtr<Container> container) : container_(std::move(container)) {}
    bool visit(const SelectionPoint& point) override
    {
        container_->add(point);
        return true;
    }

private:
    RV_1_1::SmartPtr<Container> container_;
};

} // namespace Yx
