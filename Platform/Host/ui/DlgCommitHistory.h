#pragma once

// The revision (commit) history dialog of a project, and the host's main
// window it opens over. The host program is headless: the dialog reads the
// history it would show and closes at once; an observer (tests) sees what
// it was shown.

#include <functional>
#include <vector>

#include "Host/base/String.h"
#include "Host/project/ProjectDocument.h"

namespace Yx {

// The application's main window (a stand-in: the host has no windows).
class CWnd {};
// The main window, or null when there is none.
CWnd* getSafeMainWnd();

class DlgCommitHistory {
public:
    static constexpr unsigned IDD = 2310;
    static constexpr int IDOK = 1;
    static constexpr int IDCANCEL = 2;

    // What the dialog's class names: its dialog resource and the module that holds it.
    struct ClassInfo {
        unsigned dialogResource;
        const char* module;
    };
    static const ClassInfo& classInfo();

    // What one run of the dialog showed.
    struct Shown {
        RV_1_1::String location;
        RV_1_1::String name;
        std::vector<Revision> revisions; // empty when the location holds no readable project
        bool hadParent = false;
    };
    using Observer = std::function<void(const Shown&)>;
    // Installs the observer of every run (none: nothing is told).
    static void setObserver(Observer observer);

    DlgCommitHistory(CWnd* parent, unsigned dialogResource, const char* module);
    void setProjectLocation(const RV_1_1::String& directory) { location_ = directory; }
    void setProjectName(const RV_1_1::String& name) { name_ = name; }
    // Shows the history of the project in the location; headless, it
    // closes at once: IDCANCEL.
    int DoModal();

private:
    CWnd* parent_;
    RV_1_1::String location_;
    RV_1_1::String name_;
};

} // namespace Yx
