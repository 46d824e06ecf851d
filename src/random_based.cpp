#include "random_based.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid4_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid7_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid8_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

PyObject* py_uuid7(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_original(nullptr, args, static_cast<size_t>(nargs), kwnames);
}

PyObject* py_uuid8(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_original(nullptr, args, static_cast<size_t>(nargs), kwnames);
}

}  // namespace korvane
