#pragma once

// What the parts of the settings service share (SettingsService.cpp, the key
// table and converters; SettingsReading.cpp; SettingsJsonText.cpp;
// SettingsChanges.cpp; SettingsReset.cpp).

#include <memory>
#include <string>
#include <vector>

#include "Host/app/AttrTable.h"
#include "Host/base/Math.h"
#include "Servex/shell/SettingsService.h"

namespace Yx {

namespace SettingsParts {

// An invalid-value error and an unsupported error naming the key.
std::unique_ptr<IError> invalid(const RV_1_1::String& key);
std::unique_ptr<IError> unsupported(const RV_1_1::String& key);

// The navigation settings: field 5 of the application's attribute container;
// the class test is skipped when forced.
RV_1_1::SmartPtr<NavigationSettingsField> getNavigationSettings(const AppInterface& app, bool force);

template <class T>
const T& attr(const AttrContainer& container, uint32_t number)
{
    return readAttrValue<T>(container.getAttribute(number));
}

} // namespace SettingsParts

using V3 = RV_1_1::Vec3d<float>;

// Where the settings are read into, key by key: the map of getSettings or
// the JSON text of the reply. A key put twice keeps the later value.
class SettingsSink {
public:
    virtual ~SettingsSink() = default;
    virtual void flag(const RV_1_1::String& key, bool value) = 0;
    virtual void integer(const RV_1_1::String& key, int value) = 0;
    virtual void number(const RV_1_1::String& key, double value) = 0;
    virtual void text(const RV_1_1::String& key, const RV_1_1::String& value) = 0;
    virtual void utf8(const RV_1_1::String& key, const std::string& value) = 0;
    virtual void numbers(const RV_1_1::String& key, const std::vector<double>& values) = 0;
    virtual void texts(const RV_1_1::String& key, const std::vector<RV_1_1::String>& values) = 0;
    virtual void integers(const RV_1_1::String& key, const std::vector<int>& values) = 0;
    // Three numbers from 0 to 1.
    virtual void triple(const RV_1_1::String& key, const V3& value) = 0;
    // The attributes of `defs` that hold a value of their type, each under its name.
    virtual void attributes(const AttrContainer& container, const std::vector<AttrDef>& defs) = 0;
};

} // namespace Yx
