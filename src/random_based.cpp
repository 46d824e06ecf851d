#include "random_based.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid4_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid7_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid8_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
