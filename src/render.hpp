// The text forms of a UUID: str(), repr(), .hex and .urn.
#pragma once

#include "hex_parse.hpp"
#include "patching.hpp"

namespace korvane {

// The 32 lower-case hex digits of a value, most significant first, no terminator.
void write_hex_32(u128 value, char* out) noexcept;

// The 36 characters of the hyphenated form of a value, no terminator.
void write_hyphenated(u128 value, char* out) noexcept;

// Puts the fastest routines this processor can run behind write_hex_32() and
// write_hyphenated(), which use the portable ones until then; the module's
// initialisation calls it.
void choose_text_writers() noexcept;

// write_hex_32() or write_hyphenated() through the routine named, which must
// be available (routine_available()).
void write_uuid_text_with(Routine kind, u128 value, bool hyphenated, char* out) noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// The routine behind write_hex_32() and write_hyphenated(), which are chosen
// together.
Routine text_writers_in_use() noexcept;
}  // namespace testing
#endif

PyObject* uuid_str_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;
PyObject* uuid_repr_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept;
PyObject* uuid_hex_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;
PyObject* uuid_urn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;

}  // namespace korvane
