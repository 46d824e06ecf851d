#include "time_based.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid1_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid6_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
