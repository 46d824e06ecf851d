// The text forms of a UUID: str(), repr(), .hex and .urn.
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_str_vectorcall);
KORVANE_VECTORCALL(uuid_repr_vectorcall);
KORVANE_VECTORCALL(uuid_hex_vectorcall);
KORVANE_VECTORCALL(uuid_urn_vectorcall);

}  // namespace korvane
