// Pickled state, refused assignment and UUID._from_int.
#pragma once

#include "patching.hpp"

namespace korvane {

// __getstate__, __setstate__, __setattr__ and _from_int.
extern const std::span<const Row> STATE_ROWS;

}  // namespace korvane
