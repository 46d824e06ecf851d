// Version 1 and 6 UUIDs: uuid1() and uuid6().
#pragma once

#include "patching.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid1_vectorcall);
KORVANE_VECTORCALL(uuid6_vectorcall);

// korvane.uuid6(): the same code as the patched uuid.uuid6, with no original to
// hand unusual calls to.
PyObject* py_uuid6(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

}  // namespace korvane
