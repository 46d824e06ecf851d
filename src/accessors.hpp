// The byte and field properties of a UUID.
#pragma once

#include "patching.hpp"

namespace korvane {

// bytes, bytes_le, fields, the six fields, time, clock_seq, variant and version.
extern const std::span<const Row> ACCESSOR_ROWS;

}  // namespace korvane
