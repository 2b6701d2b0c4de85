/*
 * Reads the revisions of the project at the set location, passes them to one process-wide observer
 * and returns cancel without opening a window. Location and name have to be set before DoModal.
 */
#include "Host/ui/DlgCommitHistory.h"

#include <mutex>

#include "Host/base/FileSystem.h"
#include "Host/project/ScanDataRepository.h"

namespace Yx {

namespace {

std::mutex observerMutex;
DlgCommitHistory::Observer observer;

} // namespace

CWnd* getSafeMainWnd()
{
    return nullptr;
}

const DlgCommitHistory::ClassInfo& DlgCommitHistory::classInfo()
{
    static const ClassInfo info{IDD, "host"};
    return info;
}

void DlgCommitHistory::setObserver(Observer o)
{
    std::lock_guard<std::mutex> lock(observerMutex);
    observer = std::move(o);
}

DlgCommitHistory::DlgCommitHistory(CWnd* parent, unsigned /*dialogResource*/, const char* /*module*/) : parent_(parent) {}

int DlgCommitHistory::DoModal()
{
    Shown shown;
    shown.location = location_;
    shown.name = name_;
    shown.hadParent = parent_ != nullptr;
    if (auto directory = RV_1_1::Directory::fromString(location_))
        if (auto entry = ScanDataRepository::getProjectEntryFile(*directory))
            if (auto [error, doc] = ProjectDocument::read(entry->fsPath()); !error)
                shown.revisions = doc->revisions;
    Observer current;
    {
        // The observer is copied under the lock and called after its release, so an observer that
        // itself calls setObserver does not deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(observerMutex);
        current = observer;
    }
    if (current)
        current(shown);
    return IDCANCEL;
}

} // namespace Yx
