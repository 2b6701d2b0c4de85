/*
 * Opens viewers for project objects on the UI thread and hands their identifiers back through
 * output arguments. Overloads that take identifiers first look the objects up in the current model
 * under its lock, then pass them to the overload that takes pointers, which does the checks and
 * the creation. Failures come back as an error object: an unknown identifier, a refused view, or
 * an unexpected error with a string marking the place where it arose; null means success. Output
 * identifiers are written only once the viewers exist.
 */
#include <optional>
#include <set>
#include <utility>

#include "Host/app/AppInterface.h"
#include "Host/app/SettingsObjects.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/app/ViewCreation.h"
#include "Host/view/Viewers.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/frame/HostAccess.h"
#include "Servex/views/UiCall.h"
#include "Servex/views/ViewService.h"
#include "Servex/views/ViewServiceInternal.h"

namespace Yx {

namespace {

using views::uiSites;

// Also the answer for an object that exists but has another type, since findInProject returns null
// for both cases.
ErrorPtr unknownObject(const Uuid& uuid)
{
    return std::make_unique<UnknownResourceError>(uuid.str());
}

// Looks an object of class T up in the open project under its model lock;
// the lock is released before the caller goes on to the UI thread.
template <class T>
RV_1_1::SmartPtr<T> findInProject(ModelContext& context, const Uuid& uuid)
{
    // The result is built before the lock goes out of scope, so both the search and the cast run
    // under it.
    AllocMain lock(true, &context);
    return RV_1_1::dynamicCast<T>(context.findObject(uuid));
}

// The view limit and the creation permission; the limit is asked first.
bool mayOpenViews(const AppInterface& app, int count)
{
    // A positive answer from the limit check refuses the view, and the permission is then not
    // asked at all.
    return app.checkViewLimit(count) <= 0 && app.isViewCreationAllowed();
}

// Runs a creation on the UI thread: a null viewer is the body's failure.
template <class Create>
ErrorPtr createOnUi(Uuid& view, const char* noViewerSite, Create&& create)
{
    // The body works on the caller's variables by reference, so they must stay alive until it has
    // run.
    return callOnUiThread(
        [&]() -> ErrorPtr {
            BaseViewer* viewer = create();
            if (!viewer)
                return makeUnexpectedError(noViewerSite);
            // Reached only with a viewer in hand; after a failure the caller's identifier keeps
            // its old value.
            view = viewer->getUuid();
            return nullptr;
        },
        uiSites());
}

// The registration settings a split view gets: a copy of the application's,
// or the defaults, with the correspondence tolerance set for split views.
RV_1_1::SmartPtr<RegSettings> splitViewRegSettings()
{
    // Declared outside the locked block so that the settings outlive the lock, which is needed
    // only while the application's own settings are read and copied.
    RV_1_1::SmartPtr<RegSettings> copy;
    {
        AllocMain lock(true, getModelContext(Models::CURRENT));
        RV_1_1::SmartPtr<RegSettings> own = AppInterface::staticGetRegSettings();
        copy = own ? own->copy() : RV_1_1::SmartPtr<RegSettings>(new RegSettings(0, nullptr));
    }
    // The tolerance goes into the copy, not into the application's settings. If the attribute
    // cannot be had, the copy is still returned, with whatever tolerance it carries.
    if (Attribute* tolerance = copy->ensureAttribute(SPLIT_VIEW_TOLERANCE_ATTR))
        tolerance->setValue(0.2);
    return copy;
}

} // namespace

ErrorPtr ViewService::create3dView(const RV_1_1::SmartPtr<Object>& object, Uuid& view, bool viewAllOnOpen) const
{
    // A null object stands for the root of the current model. Without a current model it stays
    // null and is passed on like that.
    RV_1_1::SmartPtr<Object> shown = object;
    if (!shown) {
        if (ModelContext* context = getModelContext(Models::CURRENT))
            shown = context->root();
    }
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("D8FD88E5-1420-473E-A3A6-DE547D5E03D3");
    if (!mayOpenViews(*app, 1))
        return makeNotAllowedError();
    return createOnUi(view, "EEE7E644-EB6C-4074-AD70-499492581230",
                      [&] { return app->create3dView(shown, nullptr, viewAllOnOpen, 0); });
}

ErrorPtr ViewService::create3dView(const Uuid& object, Uuid& view, bool viewAllOnOpen) const
{
    ModelContext* context = getModelContext(Models::CURRENT);
    if (!context)
        return makeUnexpectedError("ACAD8292-D1A7-43CE-991A-D8FC3F7824D0");
    RV_1_1::SmartPtr<Object> found = findInProject<Object>(*context, object);
    // An identifier that finds nothing is an error here; it does not fall back to the root as a
    // null pointer does in the other overload.
    if (!found)
        return unknownObject(object);
    return create3dView(found, view, viewAllOnOpen);
}

ErrorPtr ViewService::createCorrespondenceView(const RV_1_1::SmartPtr<PtSetFolder>& cluster, Uuid& view,
                                               bool viewAllOnOpen, bool showManipulators) const
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("B671B129-74C9-48AE-A622-4D6CC8A1661E");
    if (!mayOpenViews(*app, 1))
        return makeNotAllowedError();
    return createOnUi(view, "978BC113-4958-42ED-A702-93C1442741B4",
                      [&] { return app->createCorrespondenceView(cluster, viewAllOnOpen, showManipulators); });
}

ErrorPtr ViewService::createCorrespondenceView(const Uuid& cluster, Uuid& view, bool viewAllOnOpen,
                                               bool showManipulators) const
{
    ModelContext* context = getModelContext(Models::CURRENT);
    if (!context)
        return makeUnexpectedError("98908C72-3690-4665-BD1E-25F26C0F7138");
    // The cast to PtSetFolder is part of the search, so the identifier of a scan is reported as
    // unknown too.
    RV_1_1::SmartPtr<PtSetFolder> found = findInProject<PtSetFolder>(*context, cluster);
    if (!found)
        return unknownObject(cluster);
    return createCorrespondenceView(found, view, viewAllOnOpen, showManipulators);
}

ErrorPtr ViewService::createQuickView(const RV_1_1::SmartPtr<PtSetObject>& scan, Uuid& view) const
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("C6C47FC8-C0EF-421C-B9D1-AB25C6B8AAA9");
    if (!mayOpenViews(*app, 1))
        return makeNotAllowedError();
    return createOnUi(view, "62ADA0E2-7D91-48ED-AAFB-B89061C3A034", [&] { return app->createQuickView(scan); });
}

ErrorPtr ViewService::createQuickView(const Uuid& scan, Uuid& view) const
{
    ModelContext* context = getModelContext(Models::CURRENT);
    if (!context)
        return makeUnexpectedError("FB36C6BC-EFC5-4F4B-9813-DAA4CE35351C");
    RV_1_1::SmartPtr<PtSetObject> found = findInProject<PtSetObject>(*context, scan);
    if (!found)
        return unknownObject(scan);
    return createQuickView(found, view);
}

ErrorPtr ViewService::createPlanarView(const RV_1_1::SmartPtr<PtSetObject>& scan, Uuid& view) const
{
    // A planar view is opened whatever the view limit and the permission say.
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("99D1E6AF-43D3-49A2-9DAD-A0E3CB152314");
    return createOnUi(view, "8607B5D2-8DAA-48DA-845E-33EE9C065946", [&] { return app->createPlanarView(scan); });
}

ErrorPtr ViewService::createPlanarView(const Uuid& scan, Uuid& view) const
{
    ModelContext* context = getModelContext(Models::CURRENT);
    if (!context)
        return makeUnexpectedError("55F8210B-2E8D-4FA5-A846-5A2B5E723E6C");
    RV_1_1::SmartPtr<PtSetObject> found = findInProject<PtSetObject>(*context, scan);
    if (!found)
        return unknownObject(scan);
    return createPlanarView(found, view);
}

// Either side may be left empty with a nil identifier, even both. The outputs stay untouched when
// a side cannot be resolved, because nothing has been created yet.
ErrorPtr ViewService::createSplitView(const Uuid& leftScan, const Uuid& rightScan, Uuid& leftView, Uuid& rightView,
                                      bool findCorrespondencesOnOpen) const
{
    ModelContext* context = getModelContext(Models::CURRENT);
    if (!context)
        return makeUnexpectedError("F4C8E80A-8989-41C2-BB45-C20010E42035");
    // An empty identifier is an empty side; the left side is resolved first.
    RV_1_1::SmartPtr<PtSetObject> left, right;
    // The nil test comes first and cuts the condition short, so an empty side is neither looked up
    // nor reported as unknown.
    if (!leftScan.isNil() && !(left = findInProject<PtSetObject>(*context, leftScan)))
        return unknownObject(leftScan);
    if (!rightScan.isNil() && !(right = findInProject<PtSetObject>(*context, rightScan)))
        return unknownObject(rightScan);
    return createSplitView(leftView, rightView, left, right, findCorrespondencesOnOpen);
}

// Needs both viewers to succeed. The limit is asked for two views at once, so room for a single
// further view is not enough when no split view is open.
ErrorPtr ViewService::createSplitView(Uuid& leftView, Uuid& rightView, RV_1_1::SmartPtr<PtSetObject> leftScan,
                                      RV_1_1::SmartPtr<PtSetObject> rightScan, bool findCorrespondencesOnOpen) const
{
    AppInterface* app = getModels()->appInterface();
    if (!app)
        return makeUnexpectedError("0DCBDE79-78C6-484E-BA96-DCC6F49ED7A6");
    // An open correspondence split view shows the new scans in its own
    // sides, so no view is added and the limit is not asked.
    if (!app->getCorrespondenceSplitviewManager() && app->checkViewLimit(2) > 0)
        return makeNotAllowedError();
    // The permission is asked even when an open split view is reused and the limit is skipped.
    if (!app->isViewCreationAllowed())
        return makeNotAllowedError();
    return callOnUiThread(
        [&]() -> ErrorPtr {
            RV_1_1::SmartPtr<RegSettings> settings = splitViewRegSettings();
            // Taken before the creation, as this list is what later tells viewers opened by this
            // call from those that were already there.
            std::vector<BaseViewer*> before = BaseViewer::getViewerList();
            std::pair<BaseViewer*, BaseViewer*> pair{nullptr, nullptr};
            app->createSplitView(pair, leftScan, rightScan, false, settings, findCorrespondencesOnOpen);
            // Asked for again after the creation, since a manager may exist now that did not
            // before. The flag is set even if only one side came up.
            if (CorrSplitviewManager* manager = app->getCorrespondenceSplitviewManager())
                manager->setIgnoreCheckForceCorrespondences(true);
            // Both identifiers are written together, so the caller never gets one side without the
            // other.
            if (pair.first && pair.second) {
                leftView = pair.first->getUuid();
                rightView = pair.second->getUuid();
                return nullptr;
            }
            // Half a split view is no split view: a side this call opened is closed again.
            const std::set<BaseViewer*> existing(before.begin(), before.end());
            // If the left viewer was already open and the right one is null, nothing is closed; if
            // the left one is new, its window frame is destroyed. The registration check comes
            // before the destruction, so a pointer that is no longer a known viewer is left alone.
            for (BaseViewer* side : {pair.first, pair.second}) {
                if (side && BaseViewer::isKnownViewer(side) && !existing.count(side))
                    BaseViewer::destroyWindowFrame(side);
            }
            return makeUnexpectedError("85F9BBE7-CB49-4A1A-AB25-B8CFE699D38A");
        },
        uiSites());
}

// Shows every registered tree viewer and creates none, so with no tree viewer in the list nothing
// happens.
void ViewService::showTreeView() const
{
    runOnUiThread(
        [] {
            for (BaseViewer* viewer : BaseViewer::getViewerList()) {
                // Registration is tested before the category, so a pointer from the list is not
                // used until it is known to be a live entry.
                if (!viewer || !BaseViewer::isKnownViewer(viewer) || viewer->getCategory() != ViewerCategory::TREE)
                    continue;
                if (auto* tree = dynamic_cast<BaseTreeViewer*>(viewer))
                    tree->show(true);
            }
        },
        uiSites());
}

} // namespace Yx
