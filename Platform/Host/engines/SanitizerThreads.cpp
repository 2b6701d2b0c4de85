// In a ThreadSanitizer build, OpenCV's parallel loops run on the calling
// thread: its thread pool (oneTBB) hands work over and joins it in code that
// is not instrumented, so TSan would report every loop's results as raced.
// Races between the program's own threads stay visible this way.

#if defined(__SANITIZE_THREAD__)
#define SERVEX_SERIAL_OPENCV 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERVEX_SERIAL_OPENCV 1
#endif
#endif

#if defined(SERVEX_SERIAL_OPENCV)
#include <opencv2/core/utility.hpp>

namespace {
const bool serialOpenCv = [] {
    cv::setNumThreads(0);
    return true;
}();
} // namespace
#endif
