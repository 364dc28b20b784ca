// The source that plays a replay description: "packaged", "unpackaged" or "noise" (compared
// exactly); null for any other source type, or when the creator cannot use the input.
#pragma once

#include "vncr/event.h"
#include "vncr/metadata.h"

#include <memory>

namespace vncr {

std::shared_ptr<Source> CreateSource(const Metadata &metadata);

} // namespace vncr
