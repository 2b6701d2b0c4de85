/*
 * Keeps one display object per scan and unloads or rereads a scan's points. getPointData looks in
 * a process-wide table and makes the entry on first use; that entry holds the PtSetDisplay, whose
 * bits, state word and capability are guarded by the display's own mutex. unloadScan and the
 * reload command ask FixtureState for injected failures and record their runs as view calls. The
 * reload command is registered during static initialisation and is reached by its number.
 */
#include "Host/view/ScanDisplay.h"

#include <map>

#include "Host/model/ObjectCommands.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/FunctorThread.h"
#include "Host/view/FixtureState.h"

namespace Yx {

// ---------------------------------------------------------------- display

bool PtSetDisplay::isColorModeCapable() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return capable_;
}

uint32_t PtSetDisplay::getDisplayBits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bits_;
}

void PtSetDisplay::setDisplayBits(uint32_t bits, uint32_t oldBits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The previous bits come from the caller, not from bits_: setDisplayBits(0x35, 0x25) keeps
    // 0x25 even if another thread wrote in between.
    previous_ = oldBits;
    bits_ = bits;
}

uint32_t PtSetDisplay::getPreviousDisplayBits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return previous_;
}

uint16_t PtSetDisplay::getStateWord() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void PtSetDisplay::setStateWord(uint16_t word)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = word;
}

const char* PtSetDisplay::colorModeText() const
{
    // Bit 0x10 alone decides: 0x25 and 0x01 both give "Color", 0x35 gives "Intensity".
    // getDisplayBits takes mutex_, so the caller must not hold it.
    return (getDisplayBits() & 0x10) ? "Intensity" : "Color";
}

// ---------------------------------------------------------------- point data

namespace ScanDisplayTable {
// Keyed by the scan's address and uuid: a new scan at a reused address has
// another uuid. Entries are small and kept for the process.
struct Table {
    std::mutex mutex;
    std::map<std::pair<const PtSetObject*, Uuid>, std::shared_ptr<PointData>> data;
};
Table& table()
{
    // Never deleted, so threads still running at process exit can use the table.
    static Table* t = new Table;
    return *t;
}
} // namespace ScanDisplayTable

std::shared_ptr<PointData> getPointData(const PtSetObject& scan)
{
    auto& t = ScanDisplayTable::table();
    const auto key = std::make_pair(&scan, scan.getUuid());
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // An entry that holds null is returned as null and is not made anew.
        if (auto it = t.data.find(key); it != t.data.end())
            return it->second;
    }
    // This null is not stored, so a scan that gets points later gets its entry then.
    if (scan.getPointFile().empty() && !scan.isLoaded())
        return nullptr;
    const bool color = scan.hasColor();
    auto made = std::make_shared<PointData>(std::make_shared<PtSetDisplay>(color ? 0x25u : 0x01u, color));
    std::lock_guard<std::mutex> lock(t.mutex);
    // If another thread added the entry since the lookup, emplace keeps that one and drops `made`,
    // so both callers share one display.
    return t.data.emplace(key, std::move(made)).first->second;
}

// The fixture replaces or removes entries.
void setPointDataEntry(const PtSetObject& scan, std::shared_ptr<PointData> data)
{
    auto& t = ScanDisplayTable::table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.data[std::make_pair(&scan, scan.getUuid())] = std::move(data);
}

// ---------------------------------------------------------------- unload and reload

IOMessages::IOResult unloadScan(PtSetObject& scan, int mode)
{
    Json::Value args(Json::objectValue);
    args["Mode"] = mode;
    // Recorded before the checks, so refused unloads are listed too. The mode has no other effect
    // here.
    recordViewCall("unloadScan", scan.getUuid(), args);
    if (FixtureState::get().scan(&scan).failUnload)
        return ScanUnloadResult::FAILED;
    if (scan.isLoaded() && scan.pointsModified())
        return ScanUnloadResult::UNSAVED_CHANGES;
    scan.unload();
    return ScanUnloadResult::OK;
}

namespace {

// Command 5 on a scan: reads its points again on a functor thread of its
// own, under the model lock of the current context.
ErrorPtr reloadScan(Object& object, const RV_1_1::String&)
{
    RV_1_1::SmartPtr<PtSetObject> scan(dynamic_cast<PtSetObject*>(&object));
    if (!scan)
        return std::make_unique<UnsupportedError>(object.getName().stringUTF8());
    auto work = std::make_shared<FunctionPtrFunctor>([scan] {
        ModelContext* context = Models::getOrCreate()->context(Models::CURRENT);
        AllocMain lock(context != nullptr, context);
        Json::Value args(Json::objectValue);
        if (FixtureState::get().scan(scan.get()).failReload) {
            scan->unload();
            args["Loaded"] = false;
        } else {
            ErrorPtr error = scan->load();
            args["Loaded"] = error == nullptr;
            if (error)
                args["Error"] = error->toJson();
        }
        recordViewCall("reloadScan", scan->getUuid(), args);
    });
    FunctorThread thread(true);
    thread.addFunctorToQueue(work);
    // Null does not tell whether the load worked: a load error appears only in the recorded call,
    // under "Error".
    return nullptr;
}

const bool reloadRegistered = [] {
    Attr::registerCommand(5, reloadScan);
    return true;
}();

} // namespace

} // namespace Yx
