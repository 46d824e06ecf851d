// The byte and field properties of a UUID.
#pragma once

#include "patching.hpp"

namespace korvane {

// Byte order is most significant first; calls that cannot be settled from the instance's value are
// passed unchanged to call_original.
PyObject* uuid_bytes_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) noexcept;
// Reverses the first 4, next 2 and next 2 bytes in place: 00112233-4455-6677-8899-aabbccddeeff
// starts 33 22 11 00 55 44 77 66, then 88 99 unchanged.
PyObject* uuid_bytes_le_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept;
// A new six-tuple ordered time_low to node; if an item cannot be made, the partial tuple is
// released and null returned.
PyObject* uuid_fields_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) noexcept;
PyObject* uuid_time_low_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept;
PyObject* uuid_time_mid_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept;
PyObject* uuid_time_hi_version_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                          PyObject* kwnames) noexcept;
PyObject* uuid_clock_seq_hi_variant_vectorcall(PyObject* callable, PyObject* const* args,
                                               size_t nargsf, PyObject* kwnames) noexcept;
PyObject* uuid_clock_seq_low_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                        PyObject* kwnames) noexcept;
// For that UUID, version 6, the result is 0x1122334455677 from 3.14 and 0x677445500112233 before.
PyObject* uuid_time_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept;
// Drops the top two variant bits, so 0x8899 gives 0x0899.
PyObject* uuid_clock_seq_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) noexcept;
PyObject* uuid_node_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept;
PyObject* uuid_variant_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) noexcept;
// None unless the variant bits are 10; otherwise the raw nibble, 0 to 15, unchecked against known
// versions.
PyObject* uuid_version_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) noexcept;

}  // namespace korvane
