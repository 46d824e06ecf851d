// UUID.__init__: building UUIDs from text, bytes, fields or integers.
#pragma once

#include "patching.hpp"

namespace korvane {

PyObject* uuid_init_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept;

// Calling the class itself: while installed, UUID(...) reaches __init__ without
// the argument tuple and keyword dictionary that type.__call__ needs.
void attach_class_call() noexcept;
void detach_class_call() noexcept;

}  // namespace korvane
