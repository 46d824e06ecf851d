#include "state.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_getstate_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_setstate_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_setattr_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_from_int_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
