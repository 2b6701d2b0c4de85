#pragma once

// How a view shows a scan: the scan's point data and its display object,
// with the display bits the colour toggle switches.
//
// Display bits (host meaning): 0x1 intensity recorded, 0x4 colour recorded,
// 0x10 intensity overlay shown, 0x20 colour shown; bits 0x2 and 0x8 are the
// same pair for the mobile point format. A scan with colour starts at 0x25,
// one without at 0x01. The state word's bit 0x400 marks a display change
// in progress.

#include <cstdint>
#include <memory>
#include <mutex>

#include "Host/base/Exceptions.h"
#include "Host/base/SmartPtr.h"

namespace Yx {

class PtSetObject;

class PtSetDisplay {
public:
    static constexpr uint16_t STATE_CHANGING = 0x400;
    PtSetDisplay(uint32_t bits, bool capable) : bits_(bits), capable_(capable) {}

    // Whether the display can switch colour modes (the scan has colour).
    bool isColorModeCapable() const;
    uint32_t getDisplayBits() const;
    // Writes new bits; `oldBits` is what the caller read (kept as the previous bits).
    void setDisplayBits(uint32_t bits, uint32_t oldBits);
    uint32_t getPreviousDisplayBits() const;
    uint16_t getStateWord() const;
    void setStateWord(uint16_t word);
    // The colour mode the bits show: "Intensity" with 0x10, else "Color".
    const char* colorModeText() const;

private:
    friend class ViewFixture;
    mutable std::mutex mutex_;
    uint32_t bits_;
    uint32_t previous_ = 0;
    uint16_t state_ = 0;
    bool capable_;
};

class PointData {
public:
    explicit PointData(std::shared_ptr<PtSetDisplay> display) : display_(std::move(display)) {}
    // The display object, or null.
    PtSetDisplay* getDisplay() const { return display_.get(); }

private:
    friend class ViewFixture;
    std::shared_ptr<PtSetDisplay> display_;
};

// The scan's point data, made on first use; null for a scan without points
// (no point file and nothing in memory).
std::shared_ptr<PointData> getPointData(const PtSetObject& scan);

namespace ScanUnloadMode {
constexpr int NORMAL = 0;
constexpr int FOR_RELOAD = 1; // the points are read again from the point file next
}
namespace ScanUnloadResult {
constexpr IOMessages::IOResult OK = 0;
constexpr IOMessages::IOResult UNSAVED_CHANGES = 8; // the points in memory differ from the file
constexpr IOMessages::IOResult FAILED = 9;          // made to fail by the fixture
}
// Unloads the scan's points (both modes); 0 on success, also when they are
// not loaded. Points with unsaved changes are never dropped: the result is
// UNSAVED_CHANGES and they stay.
IOMessages::IOResult unloadScan(PtSetObject& scan, int mode);

} // namespace Yx
