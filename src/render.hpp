// The text forms of a UUID: str(), repr(), .hex and .urn.
#pragma once

#include "patching.hpp"
#include "vector.hpp"

namespace korvane {

// __repr__, __str__, hex and urn.
extern const std::span<const Row> RENDER_ROWS;

// UUID's __str__ and __repr__, which the type slots call too.
PyObject* uuid_str_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;
PyObject* uuid_repr_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept;

// Puts the fastest routines this processor can run behind the text forms,
// which use the portable ones until then; the module's initialisation calls it.
void choose_text_writers() noexcept;

// The 32 hex digits, or the 36 characters of the hyphenated form, of a value
// through the routine named, which must be available (routine_available());
// no terminator.
void write_uuid_text_with(Routine kind, u128 value, bool hyphenated, char* out) noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// The routine behind the hex and the hyphenated writers, which are chosen
// together.
Routine text_writers_in_use() noexcept;
}  // namespace testing
#endif

}  // namespace korvane
