// Test builds only: a module of hooks that lets the tests reach korvane's
// internal state and helpers directly.
#pragma once

#include "host.hpp"

namespace korvane::testing {

PyObject* py_testing_module(PyObject* module, PyObject* unused) noexcept;

}  // namespace korvane::testing
