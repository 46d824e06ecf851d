// Ordering, equality, hashing and int() of UUIDs.
#pragma once

#include "patching.hpp"

#include <optional>

namespace korvane {

// __eq__, the orderings, __hash__ and __int__.
extern const std::span<const Row> COMPARE_ROWS;

// How two instances that have the slots compare under `op` (Py_EQ and the
// others), read from their int slots as UUID's comparison methods do, with
// __ne__ the inverse of __eq__; nothing where the uuid module must answer.
std::optional<bool> compare_values(PyObject* self, PyObject* other, int op) noexcept;

// UUID's comparison method for `Op`, one of Py_EQ, Py_LT, Py_GT, Py_LE and
// Py_GE (compare.cpp instantiates those), and the names the type slots call
// them by.
template <int Op>
PyObject* uuid_compare_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) noexcept;
inline constexpr VectorcallFn uuid_eq_vectorcall = uuid_compare_vectorcall<Py_EQ>;
inline constexpr VectorcallFn uuid_lt_vectorcall = uuid_compare_vectorcall<Py_LT>;
inline constexpr VectorcallFn uuid_gt_vectorcall = uuid_compare_vectorcall<Py_GT>;
inline constexpr VectorcallFn uuid_le_vectorcall = uuid_compare_vectorcall<Py_LE>;
inline constexpr VectorcallFn uuid_ge_vectorcall = uuid_compare_vectorcall<Py_GE>;

// hash(u) of an instance that has the slots, as UUID.__hash__ gives it: the
// hash of the int slot. -1 with an error set on failure.
Py_hash_t uuid_hash(PyObject* self) noexcept;
PyObject* uuid_hash_method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames) noexcept;

}  // namespace korvane
