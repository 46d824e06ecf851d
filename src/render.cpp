#include "render.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_str_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_repr_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_hex_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_urn_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
