/*
 * Runs scan registrations on the host's current model and sets the lock flags of a cluster tree.
 * Each method first resolves its uuids to objects and answers with an error object when one is
 * missing or of the wrong class; a null return means success. registerCluster works on a
 * ScanManager created for the folder itself, while registerPair hands a list of objects to
 * runOutsideModelRegistration and gives back the manager that it returns. In both registrations
 * the model lock (AllocMain) is taken in short scopes and released before the registration call.
 */
#include "Servex/processing/RegistrationService.h"

#include "Host/base/ProgressBar.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/RegistrationFolderInterface.h"
#include "Host/ui/Dialogs.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"

namespace Yx {

namespace {

bool isA(const Object& object, const RV_1_1::YxClass& c)
{
    return object.getClassType().isDerivedFrom(c);
}

std::unique_ptr<IError> unknown(const Uuid& uuid)
{
    return std::make_unique<UnknownResourceError>(uuid.str());
}

} // namespace

std::unique_ptr<IError> RegistrationService::registerCluster(const Uuid& folder,
                                                             const RV_1_1::SmartPtr<RegSettings>& settings,
                                                             RV_1_1::SmartPtr<ScanManager>& cluster,
                                                             std::shared_ptr<Progress> progress,
                                                             std::shared_ptr<ICancelInfo> cancel) const
{
    // These three guards last until the method returns, so they cover the whole registration,
    // early returns included.
    BlockAddExceptions noExceptions;
    ProgressBar::Block progressBlock(ProgressBar::ProgressBarControl::theBar());
    DlgBaseBlock noDialogs;

    ModelContext* ctx = getModelContext(Models::CURRENT);
    if (!ctx)
        return makeUnexpectedError("5b0e7c39-2a4d-4f61-9d8e-0c3b6a1f7e21");
    RV_1_1::SmartPtr<Object> object = ctx->findObject(folder);
    if (!object || !isA(*object, PtSetFolder::Class()))
        return unknown(folder);
    const RegistrationFolderInterface face = RegistrationFolderInterface::create(object);
    if (!face.isUsable())
        return makeUnexpectedError("c8a41f02-6e3b-4d97-b5a0-7f29e1d84c63");
    cluster = ScanManager::create(face, true);
    if (!cluster)
        return makeUnexpectedError("e2d9b713-4c8a-4e05-a6f1-93b07c5d2e48");
    {
        // The settings are in place before updateScanManager runs, and the scope drops the lock
        // before that call.
        AllocMain lock(true, ctx);
        cluster->setRegSettings(settings);
    }
    ErrorPtr failure;
    // Outcome 0 is success, 1 is a cancel, and other values are failures, for which failure may
    // hold the reason.
    const int outcome = cluster->updateScanManager(true, false, progress, false, cancel, &failure);
    if (outcome == 1)
        return std::make_unique<CancellationError>();
    if (outcome != 0) {
        // A failed registration is reported, not answered with the cluster.
        cluster = nullptr;
        // Without a reason in failure the caller still gets an error, so a failed run can't pass
        // as the null that means success.
        return failure ? std::move(failure) : makeUnexpectedError("0f6c3a95-8d21-4b7e-9c4f-5e1a2b7d6c80");
    }
    return nullptr;
}

std::unique_ptr<IError> RegistrationService::registerPair(const Uuid& first, const Uuid& second,
                                                          const RV_1_1::SmartPtr<RegSettings>& settings,
                                                          RV_1_1::SmartPtr<ScanManager>& cluster,
                                                          const std::vector<Uuid>& between,
                                                          std::shared_ptr<ICancelInfo> cancel) const
{
    BlockAddExceptions noExceptions;
    DlgBaseBlock noDialogs;
    ProgressBar::Block progressBlock(ProgressBar::ProgressBarControl::theBar());

    ModelContext* ctx = getModelContext(Models::CURRENT);
    if (!ctx)
        return makeUnexpectedError("9a3e5d17-b6c2-4f08-8e41-2d7c0b9f6a35");
    RV_1_1::SmartPtr<Object> a = ctx->findObject(first);
    if (!a)
        return unknown(first);
    RV_1_1::SmartPtr<Object> b = ctx->findObject(second);
    if (!b)
        return unknown(second);
    for (const auto* o : {a.get(), b.get()})
        if (!isA(*o, PtSetFolder::Class()) && !isA(*o, PtSetObject::Class()))
            return std::make_unique<NotAllowedError>();

    std::vector<const Object*> inBetween;
    {
        AllocMain lock(true, ctx);
        // The search for the objects in between starts at a folder: first when it is one, else
        // second. With two plain scans root stays null, which is allowed only when between is
        // empty, so the loop below never dereferences null.
        Object* root = isA(*a, PtSetFolder::Class()) ? a.get() : (isA(*b, PtSetFolder::Class()) ? b.get() : nullptr);
        if (!root && !between.empty())
            return std::make_unique<NotAllowedError>();
        for (const Uuid& id : between) {
            FindObject find(id, 0, 0xFFFFFFFFu);
            root->acceptVisitor(find, true);
            // An id without a match under root is left out without an error.
            if (find.getMatch())
                inBetween.push_back(find.getMatch());
        }
    }
    Object* parent = nullptr;
    {
        AllocMain lock(true, ctx);
        parent = getFirstCommonParent({a.get(), b.get()});
    }
    // The registration takes place in the common parent, so objects without one, or whose common
    // parent is not a folder, are refused.
    if (!parent || !isA(*parent, PtSetFolder::Class()))
        return std::make_unique<NotAllowedError>();
    RegistrationFolderInterface face;
    {
        AllocMain lock(true, ctx);
        face = RegistrationFolderInterface::create(RV_1_1::SmartPtr<Object>(parent));
    }
    if (!face.isUsable())
        return makeUnexpectedError("3c7f1e08-5a9d-4b62-a0e3-6d84f2c1b957");
    if (!face.isCluster())
        return std::make_unique<NotAllowedError>();

    // The order is first, then the matches in the order of between, then second: with between {x,
    // y} and no match for x the list is {a, y, b}.
    std::vector<const Object*> objects{a.get()};
    objects.insert(objects.end(), inBetween.begin(), inBetween.end());
    objects.push_back(b.get());
    cluster = ScanManager::runOutsideModelRegistration(face, settings, false, objects, cancel);
    if (!cluster)
        return makeUnexpectedError("d41b8e62-0f7a-4c35-9b18-a5e3c6f0d274");
    return nullptr;
}

std::unique_ptr<IError> RegistrationService::setLockedRecursive(const Uuid& uuid, bool locked) const
{
    ModelContext* ctx = getModelContext(Models::CURRENT);
    if (!ctx)
        return unknown(uuid);
    // The lookup and the change are made under the model lock: the lock
    // flags of the whole subtree change together, while no request or job
    // moves objects in or out of it.
    AllocMain lock(true, ctx);
    RV_1_1::SmartPtr<Object> object = ctx->findObject(uuid);
    auto manager = RV_1_1::dynamicCast<ScanManager>(object);
    // Covers a missing object as well as one that is not a ScanManager, because the cast of either
    // gives null.
    if (!manager)
        return unknown(uuid);
    manager->setLocked(locked, true);
    return nullptr;
}

} // namespace Yx
