// Version 3 and 5 UUIDs: uuid3() and uuid5().
#pragma once

#include "patching.hpp"

namespace korvane {

// uuid3() and uuid5().
extern const std::span<const Row> NAME_BASED_ROWS;

}  // namespace korvane
