/*
 * Finds host viewers by uuid and reads, lists, updates, closes or activates them. Each operation
 * packs its work into a lambda that is run on the UI thread, and the caller waits for it, which is
 * why the lambdas can capture arguments and output parameters by reference. The lookup sits inside
 * the lambda as well, so a viewer pointer is found and used within the same UI-thread call and is
 * never kept between calls. A null ErrorPtr means success.
 */
#include "Servex/views/ViewService.h"

#include "Host/view/Viewers.h"
#include "Servex/frame/ErrorFactories.h"
#include "Servex/views/UiCall.h"
#include "Servex/views/ViewServiceInternal.h"

namespace Yx {

namespace views {

// Built on the first call and shared from then on, so the returned reference stays valid for the
// callers.
const UiCallSites& uiSites()
{
    static const UiCallSites sites{"5b0c3e5e-7a4f-4c0e-9a8e-2f1d6c9b4a71", "c2e9a4d1-3b6f-4e8a-8d2c-7f5a1b9e0c36",
                                   "9f4d2b7a-1e3c-4a6b-b8d5-0c7e6f2a9d14"};
    return sites;
}

ErrorPtr unknownView(const Uuid& view)
{
    return std::make_unique<UnknownResourceError>(view.str());
}

// A viewer found under the uuid must also pass isKnownViewer. Both failures give null, so callers
// need a single test before they use the pointer.
BaseViewer* findViewer(const Uuid& view)
{
    BaseViewer* viewer = BaseViewer::getViewer(view);
    return viewer && BaseViewer::isKnownViewer(viewer) ? viewer : nullptr;
}

// The cast passes null through, so an unknown uuid and a viewer that is not a Base3dViewer look
// the same to the caller, and both end as an unknown view error.
Base3dViewer* find3dViewer(const Uuid& view)
{
    return dynamic_cast<Base3dViewer*>(findViewer(view));
}

} // namespace views

using views::findViewer;
using views::uiSites;
using views::unknownView;

ErrorPtr ViewService::getViewObject(const Uuid& view, Json::Value& out) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            BaseViewer* viewer = findViewer(view);
            if (!viewer)
                return unknownView(view);
            viewer->toJson(out);
            return nullptr;
        },
        uiSites());
}

ErrorPtr ViewService::getActiveLeadViewObject(Json::Value& out) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            // The registry's lead may name a viewer that has gone; it is confirmed before use.
            BaseViewer* lead = BaseViewer::getActiveLeadViewer();
            // The order matters: isUsable is called on the object itself, so it may run only after
            // isKnownViewer has confirmed the pointer.
            if (!lead || !BaseViewer::isKnownViewer(lead) || !lead->isUsable())
                return std::make_unique<UnknownResourceError>("ActiveLeadView");
            lead->toJson(out);
            return nullptr;
        },
        uiSites());
}

std::vector<Uuid> ViewService::getViews() const
{
    return runOnUiThreadFor<std::vector<Uuid>>(
        [] {
            std::vector<Uuid> views;
            for (BaseViewer* viewer : BaseViewer::getViewerList()) {
                if (!viewer || !BaseViewer::isKnownViewer(viewer))
                    continue;
                if (viewer->getCategory() == ViewerCategory::TREE) {
                    // A tree view without a window, or one that is hidden, is no open view.
                    auto* tree = dynamic_cast<BaseTreeViewer*>(viewer);
                    // One visible form is enough, docked or floating. Viewers of other categories
                    // skip this test and are listed even without a window handle.
                    if (!viewer->getHandle() || !tree || !(tree->isShownDocked() || tree->isShownFloating()))
                        continue;
                }
                views.push_back(viewer->getUuid());
            }
            return views;
        },
        uiSites());
}

ErrorPtr ViewService::updateViewObject(const Uuid& view, const Json::Value& json) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            BaseViewer* viewer = findViewer(view);
            if (!viewer)
                return unknownView(view);
            // The viewer's own error is handed on unchanged.
            return viewer->updateFromJson(json);
        },
        uiSites());
}

ErrorPtr ViewService::deleteViewObject(const Uuid& view) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            BaseViewer* viewer = findViewer(view);
            if (!viewer)
                return unknownView(view);
            if (viewer->getCategory() == ViewerCategory::TREE) {
                // The tree view is hidden, never closed.
                auto* tree = dynamic_cast<BaseTreeViewer*>(viewer);
                // The category says tree but the type does not match. The view exists, so this is
                // an unexpected error and not an unknown view.
                if (!tree)
                    return makeUnexpectedError("eeb260bc-f5ba-49aa-b6ef-fd5a6b75be4b");
                tree->show(false);
                return nullptr;
            }
            // Anything but zero counts as failure. The viewer pointer is not used again after this
            // call.
            if (BaseViewer::destroyWindowFrame(viewer) != 0)
                return makeUnexpectedError("3DCCCC8A-D311-4E40-BC09-BA824FEAC837");
            return nullptr;
        },
        uiSites());
}

ErrorPtr ViewService::activateView(const Uuid& view) const
{
    return callOnUiThread(
        [&]() -> ErrorPtr {
            BaseViewer* viewer = findViewer(view);
            if (!viewer)
                return unknownView(view);
            viewer->makeActiveViewer(true);
            return nullptr;
        },
        uiSites());
}

} // namespace Yx
