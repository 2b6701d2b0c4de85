#pragma once

// Internal to the host's viewers: what the test fixture injected.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Host/view/ViewFixture.h"

namespace Yx {

struct ViewerInjection {
    IOMessages::IOResult destroyResult = 0;
    bool refuseHandlers = false;
    std::string refuseSiteId;
    ViewFixture::UpdateHook updateHook;
};

struct ScanInjection {
    bool failUnload = false;
    bool failReload = false;
};

class FixtureState {
public:
    static FixtureState& get();

    ViewerInjection viewer(const Uuid& uuid);
    ScanInjection scan(const PtSetObject* scan);
    bool creationFails(ViewFixture::Creation creation);

    std::mutex mutex;
    std::map<Uuid, ViewerInjection> viewers;
    std::map<const PtSetObject*, ScanInjection> scans;
    std::set<ViewFixture::Creation> failedCreations;
    std::deque<ViewFixture::Call> calls;
};

// Records a call for the fixture (with "OnUiThread").
void recordViewCall(const std::string& name, const Uuid& viewer, Json::Value args = Json::Value(Json::objectValue));

// The application's side of ViewFixture::keepSplitManager; the application
// sets it when the library loads (Host/app/ViewCreation.cpp).
using SplitManagerKeeper = void (*)();
void setSplitManagerKeeper(SplitManagerKeeper keeper);

} // namespace Yx
