#include "time_based.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid1_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

KORVANE_VECTORCALL(uuid6_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

PyObject* py_uuid6(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_original(nullptr, args, static_cast<size_t>(nargs), kwnames);
}

}  // namespace korvane
