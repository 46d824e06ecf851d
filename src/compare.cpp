#include "compare.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_eq_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_lt_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_gt_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_le_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_ge_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_hash_method_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_int_method_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
