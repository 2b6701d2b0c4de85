#pragma once

// What the application's view creation works with beside the viewers: the
// registration settings a split view gets, the manager of the correspondence
// split view, and the view settings (view limit, creation permission).
// The creation operations themselves are members of Yx::AppInterface.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Host/app/SettingsObjects.h"
#include "Host/base/SmartPtr.h"
#include "Host/model/Attributes.h"

namespace Yx {

class BaseViewer;
class SplitSideViewer;

// The split view's registration settings are the application's
// Yx::RegSettings (Host/app/SettingsObjects.h); the host reads attribute 12
// of the settings it is given as a double, the correspondence search
// tolerance in metres, when it holds one.
constexpr uint32_t SPLIT_VIEW_TOLERANCE_ATTR = 12;

// The correspondence split view: one pair of split-view sides at a time.
// Exists while its sides are open; a new split view while it exists shows
// the new scans in the same pair.
class CorrSplitviewManager {
public:
    CorrSplitviewManager(SplitSideViewer* left, SplitSideViewer* right, RV_1_1::SmartPtr<RegSettings> settings,
                         bool findCorrespondencesOnOpen);
    SplitSideViewer* getLeft() const { return left_; }
    SplitSideViewer* getRight() const { return right_; }
    RV_1_1::SmartPtr<RegSettings> getRegSettings() const { return settings_; }
    bool getFindCorrespondencesOnOpen() const { return findOnOpen_; }
    void setIgnoreCheckForceCorrespondences(bool ignore) { ignoreCheck_ = ignore; }
    bool getIgnoreCheckForceCorrespondences() const { return ignoreCheck_; }

private:
    friend class AppInterface;
    SplitSideViewer* left_;
    SplitSideViewer* right_;
    RV_1_1::SmartPtr<RegSettings> settings_;
    bool findOnOpen_;
    bool ignoreCheck_ = false;
};

// The view settings of the application.
struct ViewSettings {
    static constexpr int DEFAULT_VIEW_LIMIT = 32;
    std::atomic<int> viewLimit{DEFAULT_VIEW_LIMIT}; // open document views at most
    std::atomic<bool> creationAllowed{true};
};

} // namespace Yx
