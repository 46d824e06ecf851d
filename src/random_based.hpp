// Version 4, 7 and 8 UUIDs: uuid4(), uuid7() and uuid8().
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid4_vectorcall);
KORVANE_VECTORCALL(uuid7_vectorcall);
KORVANE_VECTORCALL(uuid8_vectorcall);

// korvane.uuid7() and korvane.uuid8(), usable without install().
PyObject* py_uuid7(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;
PyObject* py_uuid8(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

}  // namespace korvane
