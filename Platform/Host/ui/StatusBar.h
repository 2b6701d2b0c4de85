#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Host/base/String.h"

namespace Yx {

// Shows a text in the application's status bar. The text stays shown when
// the object goes, until a later StatusBar shows another one (the empty text
// clears the bar). The shown texts are recorded so that tests can read what
// the user saw.
class StatusBar {
public:
    explicit StatusBar(const RV_1_1::String& text);
    ~StatusBar();
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

    // What the status bar shows now.
    static RV_1_1::String currentText();
    // Every text shown, in order (including the empty text when cleared);
    // the latest 10000 are kept.
    static std::vector<RV_1_1::String> shownTexts();
    static void resetHistory();
};

} // namespace Yx
