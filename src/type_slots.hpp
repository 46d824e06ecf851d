// The type slots of UUID itself: while installed, hash(), comparisons, str()
// and repr() of an instance call korvane directly instead of going through the
// interpreter's generic slot functions, which look the method up on the class
// and call it.
#pragma once

#include "host.hpp"

namespace korvane {

// Takes over each slot whose methods are the patched ones of the uuid module's
// class, saving the interpreter's own; leaves alone a slot whose method user
// code replaced. Call after the methods are patched.
void attach_type_slots() noexcept;

// Puts back the interpreter's own slots where korvane's are still in place.
void detach_type_slots() noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// The names of the slots of `cls` ("tp_hash", ...) that hold korvane's code.
PyObject* native_type_slots(PyObject* module, PyObject* cls) noexcept;
}  // namespace testing
#endif

}  // namespace korvane
