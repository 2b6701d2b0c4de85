#include "Host/ui/ColorDialog.h"

#include <mutex>

namespace Yx {

namespace {

// No screen to show a dialog on: every request is cancelled.
class CancellingColorDialog : public ColorDialog {
public:
    bool choose(uint32_t&) override { return false; }
};

std::mutex dialogMutex;
std::shared_ptr<ColorDialog> installed;

} // namespace

std::shared_ptr<ColorDialog> ColorDialog::current()
{
    static const std::shared_ptr<ColorDialog> cancelling = std::make_shared<CancellingColorDialog>();
    std::lock_guard<std::mutex> lock(dialogMutex);
    return installed ? installed : cancelling;
}

void ColorDialog::setCurrent(std::shared_ptr<ColorDialog> dialog)
{
    std::lock_guard<std::mutex> lock(dialogMutex);
    installed = std::move(dialog);
}

} // namespace Yx
