#include "name_based.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid3_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid5_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
