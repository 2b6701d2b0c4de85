// The registration operations of Yx::ScanManager (declared with the class
// in Host/model/ProjectObjects.h): making a folder a cluster, registering
// its scans, locks and the figures of the last registration.

#include <algorithm>

#include "Host/base/ProgressBar.h"
#include "Host/model/ObjectForm.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/ClusterRegistration.h"
#include "Host/processing/RegistrationFolderInterface.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Progress.h"

namespace Yx {

namespace {

// The scans of the cluster below `cluster`, with their placement and lock.
std::vector<EngineScan> collectEngineScans(const Object& cluster, std::vector<RV_1_1::SmartPtr<PtSetObject>>& objects,
                                           bool clusterLocked)
{
    // The returned list and `objects` run in parallel: index i means the same scan in both.
    // registerScans relies on this when it loads points and when it writes the poses back.
    std::vector<EngineScan> scans;
    objects = collectScans(cluster);
    for (const auto& scan : objects) {
        EngineScan e;
        e.uuid = scan->getUuid();
        e.name = scan->getName().stringUTF8();
        const Mat4 m = scan->getTransformation();
        e.pose = Geo::poseFromRowMajor(m.data());
        // A scan is fixed when the cluster, the scan itself or a folder between the two is locked.
        // The walk upwards ends at the first locked folder or at the cluster, whose own lock comes
        // in through `clusterLocked`.
        bool locked = clusterLocked || scan->isRegistrationLocked();
        for (const Object* o = scan->getParent(); o && o != &cluster && !locked; o = o->getParent())
            if (const auto* folder = dynamic_cast<const PtSetFolder*>(o))
                locked = folder->isRegistrationLocked();
        e.fixed = locked;
        scan->getPreviewTimestamp(e.pointsStamp);
        scans.push_back(std::move(e));
    }
    return scans;
}

// Registers the scans (all of the cluster, or those of `only` with the
// scans of `firstOnly` fixed) and applies a successful result.
int registerScans(ScanManager& manager, const std::vector<const Object*>& only, const Object* firstOnly,
                  const RegistrationParameters& parameters, const std::shared_ptr<IProgress>& progress,
                  const std::shared_ptr<ICancelInfo>& cancel, ErrorPtr* failure)
{
    // Returns 0 when the engine ran to its end, even if it found no successful registration, 1
    // when cancelled and 2 on an error. The error goes to `failure` if the caller gave one.
    ClusterRegistrationState& state = manager.registrationState();
    // Held for the whole run, so that registrations of one manager follow each other. The figures
    // have a mutex of their own, `data`, held just for short copies, so they can be read while a
    // registration is running. The order is run, then model lock, then data; taking the model lock
    // while holding `data` could deadlock.
    std::lock_guard<std::mutex> running(state.run);
    const auto fail = [failure](ErrorPtr error) {
        if (failure)
            *failure = std::move(error);
        return 2;
    };
    ModelContext* ctx = findContextOf(&manager);
    if (!ctx)
        return fail(std::make_unique<NotAllowedError>("The cluster is in no open project.", nullptr));
    std::vector<RV_1_1::SmartPtr<PtSetObject>> objects;
    std::vector<EngineScan> scans;
    std::vector<ForcedCorrespondence> forced;
    {
        // Scans, placements and locks are gathered under one model lock, so that they belong to
        // the same state of the tree. The smart pointers in `objects` keep the scans alive after
        // the lock is released.
        AllocMain lock(true, ctx);
        Object* cluster = manager.clusterObject();
        if (!cluster)
            return fail(std::make_unique<NotAllowedError>("The scan manager has no cluster.", nullptr));
        bool clusterLocked = false;
        {
            std::lock_guard<std::mutex> data(state.data);
            clusterLocked = state.locked;
            forced = state.forced;
        }
        scans = collectEngineScans(*cluster, objects, clusterLocked);
        // An empty `only` means the whole cluster. Otherwise a scan takes part if a listed object
        // contains it, so a listed folder brings in its scans. The entries are dereferenced and
        // must not be null.
        if (!only.empty()) {
            std::vector<EngineScan> chosen;
            std::vector<RV_1_1::SmartPtr<PtSetObject>> chosenObjects;
            for (std::size_t i = 0; i < objects.size(); ++i) {
                const bool wanted = std::any_of(only.begin(), only.end(),
                                                [&](const Object* o) { return o->contains(objects[i].get()); });
                if (!wanted)
                    continue;
                // The scans of the first object are the reference the others are moved to. For a
                // list of folders A and B, the scans of A stay where they are and those of B can
                // move, unless a lock already fixes them.
                if (firstOnly && firstOnly->contains(objects[i].get()))
                    scans[i].fixed = true;
                chosen.push_back(scans[i]);
                // Both lists are filtered in step to keep their indexes parallel.
                chosenObjects.push_back(objects[i]);
            }
            scans = std::move(chosen);
            objects = std::move(chosenObjects);
        }
    }
    // Counted after the filter, so a choice that leaves one scan is refused even in a large
    // cluster.
    if (scans.size() < 2)
        return fail(std::make_unique<NotAllowedError>("A registration needs two scans or more.", nullptr));

    // Without a cancel of its own the registration stops on the host's
    // global skip request.
    const std::function<bool()> stop = [cancel] {
        return cancel ? cancel->isCanceled() : ProgressBar::isOperationSkipped();
    };
    const auto report = [&progress](double percent) {
        if (progress)
            progress->setProgress(percent);
    };
    // The points are read outside the model lock (each scan guards its own).
    for (std::size_t i = 0; i < scans.size(); ++i) {
        ErrorPtr error;
        // Loading can take long, so the stop request is looked at after each scan. A scan that
        // gives neither points nor an error is reported as a read error under its name.
        scans[i].points = objects[i]->points(&error);
        if (!scans[i].points)
            return fail(error ? std::move(error) : std::make_unique<ReadError>(scans[i].name));
        if (stop())
            return 1;
        // Reading fills the first 5 percent: with four scans, the second one ends at 2.5.
        report(5.0 * static_cast<double>(i + 1) / static_cast<double>(scans.size()));
    }
    EngineOutcome outcome;
    // An engine progress of 50 becomes 52 and one of 100 becomes 99; the final 100 is reported
    // after the result is stored.
    const auto engineProgress = [&report](double p) { report(5.0 + 0.94 * p); };
    if (ErrorPtr error = runRegistrationEngine(scans, parameters, forced, engineProgress, stop, outcome))
        return fail(std::move(error));
    // Asked once more so that a cancel arriving as the engine finishes still leaves the model
    // unchanged.
    if (outcome.cancelled || stop())
        return 1;

    {
        AllocMain lock(true, ctx);
        // The model lock was free while the engine ran, so the manager may have been removed or
        // moved to another project meanwhile. Its context is compared before anything is written.
        if (findContextOf(&manager) != ctx)
            return fail(std::make_unique<NotAllowedError>("The cluster left the project.", nullptr));
        if (outcome.successful) {
            for (std::size_t i = 0; i < scans.size(); ++i) {
                // A fixed scan keeps its exact transformation instead of one that went through the
                // pose conversion and back.
                if (scans[i].fixed)
                    continue;
                Mat4 m;
                Geo::poseToRowMajor(outcome.poses[i], m.data());
                objects[i]->setTransformation(m);
            }
            ctx->setModified(true);
        }
        // The figures are stored for an unsuccessful result too, so that they can show why it
        // failed. Errors and cancels return earlier and leave the previous figures in place.
        std::lock_guard<std::mutex> data(state.data);
        state.registered = true;
        state.successful = outcome.successful;
        state.method = parameters.method;
        state.points = outcome.points;
        state.targets = outcome.targets;
    }
    report(100.0);
    return 0;
}

} // namespace

ClusterRegistrationState& ScanManager::registrationState() const
{
    // The state is made on first use, and call_once lets const methods on several threads ask for
    // it at the same time. The reference stays valid as long as the manager keeps state_.
    std::call_once(stateOnce_, [this] { state_ = std::make_shared<ClusterRegistrationState>(); });
    return *state_;
}

Object* ScanManager::clusterObject() const
{
    // A manager below a scan folder stands for that folder; one with another parent, or none, is
    // the cluster itself.
    Object* parent = getParent();
    if (parent && parent->getClassType().isDerivedFrom(PtSetFolder::Class()))
        return parent;
    return const_cast<ScanManager*>(this);
}

RV_1_1::SmartPtr<ScanManager> ScanManager::create(const RegistrationFolderInterface& folder, bool make)
{
    const RV_1_1::SmartPtr<Object>& object = folder.folder();
    if (!object)
        return {};
    // A manager passed as the folder is its own answer, whatever `make` says.
    if (auto manager = RV_1_1::dynamicCast<ScanManager>(object))
        return manager;
    ModelContext* ctx = findContextOf(object.get());
    // The search and the adding share one lock, so that the folder does not gain a second manager
    // between them.
    AllocMain lock(true, ctx);
    for (const auto& child : object->getChildren())
        if (auto manager = RV_1_1::dynamicCast<ScanManager>(child))
            return manager;
    if (!make)
        return {};
    RV_1_1::SmartPtr<ScanManager> manager(new ScanManager(L"Registration"));
    object->addChild(RV_1_1::SmartPtr<Object>(manager.get()));
    if (ctx)
        ctx->setModified(true);
    return manager;
}

void ScanManager::setRegSettings(const RV_1_1::SmartPtr<RegSettings>& settings)
{
    // The reader runs before the mutex is taken, which keeps foreign code out of the locked
    // section.
    const RegistrationParameters parameters = readRegSettings(settings.get());
    std::lock_guard<std::mutex> data(registrationState().data);
    registrationState().parameters = parameters;
}

int ScanManager::updateScanManager(bool, bool, std::shared_ptr<IProgress> progress, bool,
                                   std::shared_ptr<ICancelInfo> cancel, ErrorPtr* failure)
{
    // The run works on a copy, so setRegSettings called meanwhile affects the next registration
    // and not this one.
    RegistrationParameters parameters;
    {
        std::lock_guard<std::mutex> data(registrationState().data);
        parameters = registrationState().parameters;
    }
    return registerScans(*this, {}, nullptr, parameters, progress, cancel, failure);
}

RV_1_1::SmartPtr<ScanManager> ScanManager::runOutsideModelRegistration(const RegistrationFolderInterface& folder,
                                                                       const RV_1_1::SmartPtr<RegSettings>& settings,
                                                                       bool, const std::vector<const Object*>& objects,
                                                                       std::shared_ptr<ICancelInfo> cancel)
{
    // The cluster must already have a manager; none is made here. The empty list is refused
    // because front() needs an element and because registerScans would take it to mean every scan.
    RV_1_1::SmartPtr<ScanManager> manager = create(folder, false);
    if (!manager || objects.empty())
        return {};
    const RegistrationParameters parameters = readRegSettings(settings.get());
    // The given settings apply to this run and are not stored in the manager. Without a `failure`
    // argument, errors and cancels both come back as an empty pointer, while a run that ended
    // unsuccessfully still returns the manager.
    if (registerScans(*manager, objects, objects.front(), parameters, nullptr, cancel, nullptr) != 0)
        return {};
    return manager;
}

void ScanManager::setLocked(bool locked, bool recursive)
{
    {
        // This flag alone fixes all scans in this manager's own registration, as
        // collectEngineScans applies it to each of them.
        std::lock_guard<std::mutex> data(registrationState().data);
        registrationState().locked = locked;
    }
    Object* cluster = clusterObject();
    if (!recursive || !cluster)
        return;
    // The recursive form also sets the flags of the cluster folder and of the folders, scans and
    // other managers below it. This manager is left out because its flag is already set. Each
    // mutex is released before the walk goes deeper, so no two are held at once.
    const std::function<void(Object&)> walk = [&](Object& o) {
        if (auto* folder = dynamic_cast<PtSetFolder*>(&o))
            folder->setRegistrationLocked(locked);
        else if (auto* scan = dynamic_cast<PtSetObject*>(&o))
            scan->setRegistrationLocked(locked);
        else if (auto* manager = dynamic_cast<ScanManager*>(&o); manager && manager != this) {
            std::lock_guard<std::mutex> data(manager->registrationState().data);
            manager->registrationState().locked = locked;
        }
        for (const auto& child : o.getChildren())
            walk(*child);
    };
    walk(*cluster);
}

RV_1_1::SmartPtr<C2CRegStatisticsContainer> ScanManager::collectScanPtTensionData(bool) const
{
    // A later registration replaces the pointer and not the object behind it, so a caller can keep
    // using what it got here.
    std::lock_guard<std::mutex> data(registrationState().data);
    return registrationState().points;
}

RV_1_1::SmartPtr<TargetTensionsField> ScanManager::collectTargetTensionData(bool, void*) const
{
    std::lock_guard<std::mutex> data(registrationState().data);
    return registrationState().targets;
}

void ScanManager::writeAttributes(ObjectForm& form) const
{
    Object::writeAttributes(form);
    bool registered, successful, locked;
    int method;
    {
        // The four values are copied together so that they come from the same registration, and
        // the mutex is free again before the form is filled.
        std::lock_guard<std::mutex> data(registrationState().data);
        registered = registrationState().registered;
        successful = registrationState().successful;
        locked = registrationState().locked;
        method = registrationState().method;
    }
    const Object* cluster = clusterObject();
    form.uuid("ClusterUuid", cluster ? &cluster->getUuid() : nullptr);
    form.flag("IsRegistered", registered);
    form.flag("IsRegistrationSuccessful", successful);
    form.flag("IsLocked", locked);
    form.text("RegistrationMethod", std::string_view(registrationMethodText(method)));
}

} // namespace Yx
