#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Host/base/String.h"
#include "Zeduvo/Errors.h"

namespace Yx {

// Renders an HTML text or a web page into a PDF file with headless Chromium
// (Debian's `chromium`), driven over its DevTools protocol on a pipe.
//
// Units: margins and page sizes are millimetres; a page width or height of
// 0 takes that of A4 (210 x 297 mm); landscape turns the page.
//
// Local files: only files inside the HTML resource directory may be loaded
// (the page itself, its images, styles, frames); every other file:// request
// is refused, so a page cannot embed local content from elsewhere. An HTML
// text is rendered as a page of the resource directory (its relative
// addresses resolve there). Pages load http and https content as usual.
//
// Errors: an address that is not http, https or a file of the resource
// directory, or settings the printer refuses: InvalidValueError; a page that
// does not load: ReadError; a file that cannot be written: WriteError; a
// browser that cannot start, fails or does not finish in time:
// UnexpectedError (the reason goes to the log).
class HtmlToPdf {
public:
    struct PdfSettings {
        bool backgroundEnabled = true;
        bool headerFooterEnabled = false;
        RV_1_1::String headerFooterTitle = L" ";
        RV_1_1::String headerFooterUrl = L" ";
        bool landscape = false;
        int32_t marginBottom = 25;
        int32_t marginLeft = 25;
        int32_t marginRight = 25;
        int32_t marginTop = 25;
        int32_t pageHeight = 0;
        int32_t pageWidth = 0;
    };

    std::unique_ptr<IError> toPdfByString(RV_1_1::String html, RV_1_1::String outputFile, PdfSettings settings);
    std::unique_ptr<IError> toPdfByURL(RV_1_1::String url, RV_1_1::String outputFile, PdfSettings settings);

    // Host configuration (the program, tests, the benchmark).
    // The directory whose files pages may load; empty: none.
    static void setResourceDirectory(const std::filesystem::path& directory);
    // The browser program (default "chromium", looked up on PATH).
    static void setBrowserCommand(const std::string& command);
    // The longest a conversion may take, browser start included (default 60 s).
    static void setTimeout(std::chrono::milliseconds timeout);
    // Whether one browser is kept running between conversions (the default)
    // or each conversion starts its own.
    static void setKeepBrowserWarm(bool warm);
    // Ends the kept browser, if any.
    static void shutdownBrowser();
    // The program's end: cuts every running conversion short (each answers
    // UnexpectedError), ends the browsers and refuses conversions from then
    // on, so that stopping the server never waits for a page that does not
    // load. `resumeAfterShutdown` lifts the refusal (tests).
    static void shutdown();
    static void resumeAfterShutdown();
};

} // namespace Yx
