#pragma once

#include <cstdint>
#include <memory>

namespace Yx {

// The colour dialog the application shows to the user. Colours are packed
// as red | green << 8 | blue << 16.
class ColorDialog {
public:
    virtual ~ColorDialog() = default;
    // Shows the dialog starting at `color`; true with the chosen colour in
    // `color` when the user confirmed, false when cancelled. Blocks while open.
    virtual bool choose(uint32_t& color) = 0;

    // The dialog in use (never null); the host program's has no screen and
    // answers "cancelled".
    static std::shared_ptr<ColorDialog> current();
    // Installs a dialog; null restores the cancelling one.
    static void setCurrent(std::shared_ptr<ColorDialog> dialog);
};

} // namespace Yx
