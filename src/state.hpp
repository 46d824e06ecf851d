// Pickled state, refused assignment and UUID._from_int.
#pragma once

#include "patching.hpp"

namespace korvane {

// Vectorcall entry points with one shared signature: positional values come first in args, keyword
// values follow them in the order of the names in kwnames, and the count in nargsf may carry a
// flag bit that must be masked off.
PyObject* uuid_getstate_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept;
PyObject* uuid_setstate_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept;
PyObject* uuid_setattr_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) noexcept;
PyObject* uuid_from_int_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept;

}  // namespace korvane
