// Version 3 and 5 UUIDs: uuid3() and uuid5().
#pragma once

#include "patching.hpp"

namespace korvane {

PyObject* uuid3_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept;
PyObject* uuid5_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept;

}  // namespace korvane
