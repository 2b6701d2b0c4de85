// Time per document of HTML-to-PDF for a 20-page HTML report, with the
// Chromium process kept warm between conversions and with one started per
// conversion. Usage: html_to_pdf_bench [documents per mode, default 10]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Host/base/FileSystem.h"
#include "Host/engines/HtmlToPdf.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A report of 20 A4 pages: a heading, a table and some text on each.
std::string report()
{
    // Every h2 begins a new page except one that is its parent's first child. The first heading is
    // the first child of the body, so 20 headings give 20 page starts and no blank page in front.
    std::string html = "<html><head><title>Registration report</title><style>"
                       "body{font-family:sans-serif} table{border-collapse:collapse;width:100%}"
                       "td,th{border:1px solid #888;padding:2px 4px;font-size:10px}"
                       "h2{background:#dde;page-break-before:always} h2:first-child{page-break-before:auto}"
                       "</style></head><body>";
    for (int page = 1; page <= 20; ++page) {
        html += "<h2>Cluster " + std::to_string(page) + "</h2><table><tr><th>Scan</th><th>Error [mm]</th>"
                "<th>Overlap [%]</th><th>Targets</th></tr>";
        // Cell values come from page and row alone, so each run converts the same HTML. Page 3,
        // row 4 gives Scan_304, error 148 % 90 / 10 = 5.8, overlap 44 and 4 targets.
        for (int row = 0; row < 30; ++row)
            html += "<tr><td>Scan_" + std::to_string(page * 100 + row) + "</td><td>" +
                    std::to_string((row * 37 % 90) / 10.0) + "</td><td>" + std::to_string(40 + row) +
                    "</td><td>" + std::to_string(row % 7) + "</td></tr>";
        html += "</table><p>The scans of this cluster were registered cloud to cloud.</p>";
    }
    return html + "</body></html>";
}

struct Figures {
    double mean = 0, median = 0, first = 0;
};

Figures measure(bool warm, int documents, const std::string& html, const fs::path& dir)
{
    // Set before the first conversion, because the mode is a static setting that outlives the
    // converter made anew for each document.
    Yx::HtmlToPdf::setKeepBrowserWarm(warm);
    std::vector<double> ms;
    for (int i = 0; i < documents; ++i) {
        const fs::path out = dir / ("report-" + std::to_string(i) + ".pdf");
        const auto start = Clock::now();
        auto error = Yx::HtmlToPdf().toPdfByString(RV_1_1::String::fromUTF8(html),
                                                   RV_1_1::fromPath(out), Yx::HtmlToPdf::PdfSettings());
        // Taken before the error check, so the sample covers the conversion alone.
        const auto end = Clock::now();
        if (error) {
            std::fprintf(stderr, "conversion failed: %s\n", error->toJson().toStyledString().c_str());
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // Ends the browser outside the timed section, so that a process kept by this mode is not
    // carried into a later measurement.
    Yx::HtmlToPdf::shutdownBrowser();
    Figures f;
    // Must be read before the sort below, which loses the order of the runs. It relies on at least
    // one document, which main ensures.
    f.first = ms.front();
    double sum = 0;
    for (double v : ms)
        sum += v;
    f.mean = sum / static_cast<double>(ms.size());
    std::sort(ms.begin(), ms.end());
    // With an even count this is the upper of the two middle values: for 10 documents index 5, the
    // sixth smallest.
    f.median = ms[ms.size() / 2];
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, and the lower bound turns that into 1, so
    // measure never divides by zero or reads an empty list.
    const int documents = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const fs::path dir = fs::temp_directory_path() / ("servex-pdf-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Yx::HtmlToPdf::setResourceDirectory(dir);
    const std::string html = report();

    const Figures perDocument = measure(false, documents, html, dir);
    // Writes the same file names as the run before it, so both modes share one directory, removed
    // after the second.
    const Figures warm = measure(true, documents, html, dir);
    fs::remove_all(dir);

    std::printf("HTML-to-PDF, 20-page report (%zu bytes of HTML), %d documents per mode\n", html.size(), documents);
    std::printf("%-28s %10s %10s %10s\n", "mode", "mean ms", "median ms", "first ms");
    std::printf("%-28s %10.1f %10.1f %10.1f\n", "browser started per document", perDocument.mean, perDocument.median,
                perDocument.first);
    std::printf("%-28s %10.1f %10.1f %10.1f\n", "browser kept warm", warm.mean, warm.median, warm.first);
    // Compares means, not medians, so the slower first conversion of the warm mode counts too: 500
    // ms against 100 ms prints 5.0x.
    std::printf("warm is %.1fx faster per document\n", perDocument.mean / warm.mean);
    return 0;
}
