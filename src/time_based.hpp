// Version 1 and 6 UUIDs: uuid1() and uuid6().
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid1_vectorcall);
KORVANE_VECTORCALL(uuid6_vectorcall);

}  // namespace korvane
