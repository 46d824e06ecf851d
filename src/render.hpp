// The text forms of a UUID: str(), repr(), .hex and .urn.
#pragma once

#include "patching.hpp"

namespace korvane {

// The 32 lower-case hex digits of a value, most significant first, no terminator.
void write_hex_32(u128 value, char* out) noexcept;

KORVANE_VECTORCALL(uuid_str_vectorcall);
KORVANE_VECTORCALL(uuid_repr_vectorcall);
KORVANE_VECTORCALL(uuid_hex_vectorcall);
KORVANE_VECTORCALL(uuid_urn_vectorcall);

}  // namespace korvane
