// UUID.__init__: building UUIDs from text, bytes, fields or integers.
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_init_vectorcall);

}  // namespace korvane
