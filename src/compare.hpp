// Ordering, equality, hashing and int() of UUIDs.
#pragma once

#include "patching.hpp"

#include <optional>

namespace korvane {

KORVANE_VECTORCALL(uuid_eq_vectorcall);
KORVANE_VECTORCALL(uuid_lt_vectorcall);
KORVANE_VECTORCALL(uuid_gt_vectorcall);
KORVANE_VECTORCALL(uuid_le_vectorcall);
KORVANE_VECTORCALL(uuid_ge_vectorcall);
KORVANE_VECTORCALL(uuid_hash_method_vectorcall);

// How two instances that have the slots compare under `op` (Py_EQ and the
// others), read from their int slots as UUID's comparison methods do, with
// __ne__ the inverse of __eq__; nothing where the uuid module must answer.
std::optional<bool> compare_values(PyObject* self, PyObject* other, int op) noexcept;

// hash(u) of an instance that has the slots, as UUID.__hash__ gives it: the
// hash of the int slot. -1 with an error set on failure.
Py_hash_t uuid_hash(PyObject* self) noexcept;
KORVANE_VECTORCALL(uuid_int_method_vectorcall);

}  // namespace korvane
