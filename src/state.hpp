// Pickled state, refused assignment and UUID._from_int.
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_getstate_vectorcall);
KORVANE_VECTORCALL(uuid_setstate_vectorcall);
KORVANE_VECTORCALL(uuid_setattr_vectorcall);
KORVANE_VECTORCALL(uuid_from_int_vectorcall);

}  // namespace korvane
