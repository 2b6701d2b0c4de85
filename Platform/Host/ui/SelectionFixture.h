#pragma once

// Test fixture calls of the selection commands ("SelectObjects" and
// "SelectBox", Host/ui/SelectionCommands.cpp): the same commands the command
// route runs, called directly on a model context.

#include <array>
#include <vector>

#include "Host/base/Uuid.h"
#include "Host/model/Models.h"
#include "Zeduvo/Errors.h"

namespace Yx::SelectionFixture {

// Replaces the selected objects; null on success.
ErrorPtr selectObjects(ModelContext* context, const std::vector<Uuid>& objects);
// Sets the selection box in project coordinates; null on success.
ErrorPtr selectBox(ModelContext* context, const std::array<double, 3>& min, const std::array<double, 3>& max);

} // namespace Yx::SelectionFixture
