// Version 4, 7 and 8 UUIDs: uuid4(), uuid7() and uuid8().
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid4_vectorcall);
KORVANE_VECTORCALL(uuid7_vectorcall);
KORVANE_VECTORCALL(uuid8_vectorcall);

}  // namespace korvane
