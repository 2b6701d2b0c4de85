#pragma once

#include <cstdint>
#include <set>

#include "Host/base/String.h"

namespace Yx {

class AppInterface;

// The application attributes of the news feed.
enum NewsAttribute : uint32_t {
    // The ids of the dismissed news items (DismissedNews), each as Uuid::str().
    APP_ATTR_DISMISSED_NEWS = 301,
    // The feed's base address (RV_1_1::String); empty: there is no feed.
    APP_ATTR_NEWS_BASE_URL = 302,
};

// The stored type of APP_ATTR_DISMISSED_NEWS, ordered by String::compare.
using DismissedNews = std::set<RV_1_1::String>;

// The feed address the application starts with. The host program has no
// network: the name lies under ".invalid", which never resolves, so a fetch
// fails at once.
extern const wchar_t* const DEFAULT_NEWS_BASE_URL;

// Gives the interface the default feed address unless it has one.
void installNewsDefaults(AppInterface& app);

} // namespace Yx
