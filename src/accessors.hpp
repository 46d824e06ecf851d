// The byte and field properties of a UUID.
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_bytes_vectorcall);
KORVANE_VECTORCALL(uuid_bytes_le_vectorcall);
KORVANE_VECTORCALL(uuid_fields_vectorcall);
KORVANE_VECTORCALL(uuid_time_low_vectorcall);
KORVANE_VECTORCALL(uuid_time_mid_vectorcall);
KORVANE_VECTORCALL(uuid_time_hi_version_vectorcall);
KORVANE_VECTORCALL(uuid_clock_seq_hi_variant_vectorcall);
KORVANE_VECTORCALL(uuid_clock_seq_low_vectorcall);
KORVANE_VECTORCALL(uuid_time_vectorcall);
KORVANE_VECTORCALL(uuid_clock_seq_vectorcall);
KORVANE_VECTORCALL(uuid_node_vectorcall);
KORVANE_VECTORCALL(uuid_variant_vectorcall);
KORVANE_VECTORCALL(uuid_version_vectorcall);

}  // namespace korvane
