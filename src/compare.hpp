// Ordering, equality, hashing and int() of UUIDs.
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_eq_vectorcall);
KORVANE_VECTORCALL(uuid_lt_vectorcall);
KORVANE_VECTORCALL(uuid_gt_vectorcall);
KORVANE_VECTORCALL(uuid_le_vectorcall);
KORVANE_VECTORCALL(uuid_ge_vectorcall);
KORVANE_VECTORCALL(uuid_hash_method_vectorcall);

// hash(u) of an instance that has the slots, as UUID.__hash__ gives it: the
// hash of the int slot. -1 with an error set on failure.
Py_hash_t uuid_hash(PyObject* self) noexcept;
KORVANE_VECTORCALL(uuid_int_method_vectorcall);

}  // namespace korvane
