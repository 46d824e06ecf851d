// Version 3 and 5 UUIDs: uuid3() and uuid5().
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid3_vectorcall);
KORVANE_VECTORCALL(uuid5_vectorcall);

}  // namespace korvane
