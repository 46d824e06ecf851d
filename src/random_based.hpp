// Version 4, 7 and 8 UUIDs: uuid4(), uuid7() and uuid8().
#pragma once

#include "patching.hpp"

namespace korvane {

// uuid4(), uuid7() and uuid8().
extern const std::span<const Row> RANDOM_BASED_ROWS;

// korvane.uuid7() and korvane.uuid8(), usable without install().
PyObject* py_uuid7(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;
PyObject* py_uuid8(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

#ifdef KORVANE_TESTING
// Puts the version 7 state at a millisecond and counter, for the test hooks:
// a counter that overflows its millisecond takes 2**41 calls to reach.
void set_uuid7_position(uint64_t millisecond, uint64_t counter) noexcept;
#endif

}  // namespace korvane
