// Ordering, equality, hashing and int() of UUIDs.
#pragma once

#include "patching.hpp"

#include <optional>

namespace korvane {

PyObject* uuid_eq_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept;
PyObject* uuid_lt_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept;
PyObject* uuid_gt_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept;
PyObject* uuid_le_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept;
PyObject* uuid_ge_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept;
PyObject* uuid_hash_method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames) noexcept;

// How two instances that have the slots compare under `op` (Py_EQ and the
// others), read from their int slots as UUID's comparison methods do, with
// __ne__ the inverse of __eq__; nothing where the uuid module must answer.
std::optional<bool> compare_values(PyObject* self, PyObject* other, int op) noexcept;

// hash(u) of an instance that has the slots, as UUID.__hash__ gives it: the
// hash of the int slot. -1 with an error set on failure.
Py_hash_t uuid_hash(PyObject* self) noexcept;
PyObject* uuid_int_method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) noexcept;

}  // namespace korvane
