// Where desktops come from (desktopPlacement.cpp, methods of DesktopInstanceMgr): the seam that
// lets a test end a spare desktop's launcher at the moment a request has picked that spare.
#pragma once

#include "DesktopInstance.h"

#include <functional>
#include <memory>

namespace Desktop {

using SpareChosenHook = std::function<void(const std::shared_ptr<DesktopInstance> &)>;

// Runs on the request's thread whenever handleSso has picked a spare desktop, before it takes
// it (no lock held); none by default.
void setSpareChosenHook(SpareChosenHook hook);

} // namespace Desktop
