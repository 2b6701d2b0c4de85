/*
 * Gives the application its default news address at start-up.
 */
#include "Host/app/NewsAttributes.h"

#include "Host/app/AppInterface.h"

namespace Yx {

const wchar_t* const DEFAULT_NEWS_BASE_URL = L"https://news.kaven.invalid/v1/news";

void installNewsDefaults(AppInterface& app)
{
    Attribute* url = app.ensureAttribute(APP_ATTR_NEWS_BASE_URL);
    // The pointer form of any_cast gives null unless a String is held, so even an empty one stays.
    if (url && !std::any_cast<RV_1_1::String>(&url->valueData().value))
        url->setValue(RV_1_1::String(DEFAULT_NEWS_BASE_URL));
}

} // namespace Yx
