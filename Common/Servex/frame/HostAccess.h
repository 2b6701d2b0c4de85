#pragma once

#include <cstdint>

#include "Host/base/Math.h"
#include "Host/base/String.h"
#include "Host/model/Attributes.h"
#include "Host/model/Models.h"
#include "Host/ui/ProgressBar.h"

// The host's model singleton, created on first use (once, thread-safely); never null.
Yx::Models* getModels();

// The context of that index (-1: the current one, the open project); null when none.
Yx::ModelContext* getModelContext(uint64_t index);

// Storage of the attribute's current value; while the host changes a cached
// attribute, the pending value's storage.
const Yx::AttributeValue& getAttributeValueData(const Yx::Attribute* attribute);

// The typed value of an attribute; an absent attribute or a value of another
// type reads as the type's zero value.
template <class T>
const T& readAttrValue(const Yx::Attribute* attribute)
{
    static const T zero{};
    if (!attribute)
        return zero;
    const T* value = std::any_cast<T>(&getAttributeValueData(attribute).value);
    return value ? *value : zero;
}

// Exit action of a global progress block scope: leaves the block when the
// bar that was current at its start is still the current one.
void leaveProgressBlock(Yx::ProgressBar::ProgressBarControl** bar);

// Scope of a global progress block.
class GlobalProgressBlock {
public:
    GlobalProgressBlock();
    ~GlobalProgressBlock();
    GlobalProgressBlock(const GlobalProgressBlock&) = delete;
    GlobalProgressBlock& operator=(const GlobalProgressBlock&) = delete;

private:
    Yx::ProgressBar::ProgressBarControl* bar_;
};

// Percent coding of host strings over their UTF-8 bytes.
namespace HttpHelper {
RV_1_1::String urlDecode(const RV_1_1::String& text);
RV_1_1::String urlEncode(const RV_1_1::String& text);
}

// The 4x4 identity matrix.
const RV_1_1::Mat4d<double>& identityMat4d();
