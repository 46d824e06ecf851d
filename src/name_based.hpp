// Version 3 and 5 UUIDs: uuid3() and uuid5().
#pragma once

#include "patching.hpp"
#include "vector.hpp"

namespace korvane {

// uuid3() and uuid5().
extern const std::span<const Row> NAME_BASED_ROWS;

// Puts the fastest SHA-1 routine this processor can run behind uuid5(), which
// uses the portable one until then; the module's initialisation calls it.
void choose_sha1_routine() noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// The whole digest that uuid3() (version 3, MD5's 16 bytes) or uuid5() (5,
// SHA-1's 20) takes of a namespace's value and a name, SHA-1 through the
// routine named, which must be available: a bytes object, or None for a name
// that uuidN() hands on.
PyObject* name_digest(int version, u128 namespace_value, PyObject* name, Routine kind) noexcept;
// The SHA-1 routine behind uuid5().
Routine sha1_routine_in_use() noexcept;
}  // namespace testing
#endif

}  // namespace korvane
