#include "accessors.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_bytes_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_bytes_le_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_fields_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_time_low_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_time_mid_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_time_hi_version_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_clock_seq_hi_variant_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_clock_seq_low_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_time_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_clock_seq_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_node_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_variant_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid_version_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
