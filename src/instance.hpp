// Reading and writing the two slots of a UUID instance, converting between the
// interpreter's integers and unsigned 128-bit values through their digits, and
// making instances. The reads are inline: each replacement reads the value
// through them, and they must cost nothing over a hand-written read.
#pragma once

#include "host.hpp"
#include "patching.hpp"
#include "references.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace korvane {

// --- The value's layout ------------------------------------------------------

inline constexpr size_t UUID_BYTES = 16;

// The value from its 16 bytes, most significant first (UUID.bytes).
inline u128 load_big_endian(const void* bytes) noexcept {
    uint64_t high;
    uint64_t low;
    std::memcpy(&high, bytes, 8);
    std::memcpy(&low, static_cast<const char*>(bytes) + 8, 8);
    return u128{__builtin_bswap64(high)} << 64 | __builtin_bswap64(low);
}

// The value's 16 bytes, most significant first.
inline void store_big_endian(u128 value, void* bytes) noexcept {
    uint64_t high = __builtin_bswap64(static_cast<uint64_t>(value >> 64));
    uint64_t low = __builtin_bswap64(static_cast<uint64_t>(value));
    std::memcpy(bytes, &high, 8);
    std::memcpy(static_cast<char*>(bytes) + 8, &low, 8);
}

// A field of the value: `bits` wide, its lowest bit at bit `shift`.
struct Field {
    unsigned bits;
    unsigned shift;
};

// The version in bits 79-76 and the RFC variant, binary 10, in bits 63-62, in
// place of whatever the value had there.
inline constexpr u128 with_version(u128 value, unsigned version) noexcept {
    constexpr u128 VERSION_AND_VARIANT_BITS = u128{0xf} << 76 | u128{0x3} << 62;
    return (value & ~VERSION_AND_VARIANT_BITS) | u128{version & 0xf} << 76 | u128{1} << 63;
}

// Whether `type`, a class other than UUID, is one whose instances korvane may
// read in place of uuid.py's own attribute reads, and write in place of its
// object.__setattr__ calls:
// - its memory is UUID's: every class from it up to UUID was laid out by the
//   interpreter from its base. Its place in the MRO proves nothing, since C
//   code can put a class of its own layout under UUID;
// - its `int` and `is_safe` are UUID's own slot descriptors, so that uuid.py's
//   reads and writes of them reach the slots;
// - it overrides none of what uuid.py computes its results from. uuid.py
//   builds them from one another (repr() and urn from str(self), bytes_le from
//   bytes, every one from int), so a subclass that overrides one of those
//   attributes changes the others.
// An object whose type claims UUID's place by isinstance() alone, through a
// __class__ attribute, has none of this.
bool subclass_reads_by_value(PyTypeObject* type) noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// For the test hooks: how often subclass_reads_by_value() found its answer
// kept under the class's version tag.
unsigned long long subclass_answer_hits() noexcept;
// Forgets every answer, for a UUID class loaded anew.
void forget_subclass_answers() noexcept;
}  // namespace testing
#endif

// For an object whose slots korvane may read and write in place of uuid.py's
// attribute reads and writes: UUID itself, or a subclass as above.
inline bool reads_by_value(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    PyTypeObject* uuid_type = LOADED.uuid_type;
    return uuid_type != nullptr && (type == uuid_type || subclass_reads_by_value(type));
}

// reads_by_value() for a class whose instances korvane makes itself.
inline bool class_reads_by_value(PyTypeObject* cls) noexcept {
    PyTypeObject* uuid_type = LOADED.uuid_type;
    return uuid_type != nullptr && (cls == uuid_type || subclass_reads_by_value(cls));
}

inline PyObject** int_slot(PyObject* instance) noexcept {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(instance) + LOADED.int_slot_offset);
}

inline PyObject** is_safe_slot(PyObject* instance) noexcept {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(instance) +
                                        LOADED.is_safe_slot_offset);
}

// The value of an integer object when it is an int (or subclass) from 0 to
// 2**128 - 1; nothing otherwise. Never raises.
inline std::optional<u128> pylong_to_u128(PyObject* object) noexcept {
    if (!PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_LONG_SUBCLASS)) {
        return std::nullopt;
    }
    compat::LongDigits number = compat::long_digits(object);
    if (number.negative) {
        return std::nullopt;
    }
    const uint32_t* d = number.digit;
    switch (number.count) {
        case 0:
            return u128{0};
        case 1:
            return u128{d[0]};
        case 2:
            return u128{d[0]} | u128{d[1]} << 30;
        case 3:
            return u128{d[0]} | u128{d[1]} << 30 | u128{d[2]} << 60;
        case 4:
            return u128{d[0]} | u128{d[1]} << 30 | u128{d[2]} << 60 | u128{d[3]} << 90;
        case 5:
            // The fifth digit holds bits 120 and up; anything past bit 127 is out of range.
            if (d[4] > 0xff) {
                return std::nullopt;
            }
            return u128{d[0]} | u128{d[1]} << 30 | u128{d[2]} << 60 | u128{d[3]} << 90 |
                   u128{d[4]} << 120;
        default:
            return std::nullopt;
    }
}

// The instance's value, when its int slot holds an integer in range. The
// instance must have passed reads_by_value().
inline std::optional<u128> read_uuid_int(PyObject* instance) noexcept {
    PyObject* value = *int_slot(instance);
    if (value == nullptr) {
        return std::nullopt;
    }
    return pylong_to_u128(value);
}

// The value behind a method or getter called the plain way: the instance alone,
// no keywords, an instance whose value gives what uuid.py gives, a value in
// range. Anything else is a call for the original to settle.
inline std::optional<u128> called_instance_value(PyObject* const* args, size_t nargsf,
                                                 PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 1) || !reads_by_value(args[0])) {
        return std::nullopt;
    }
    return read_uuid_int(args[0]);
}

// A replacement that answers a plain call (called_instance_value) with what
// `Build` makes of the value, and hands every other call on.
template <PyObject* (*Build)(u128)>
PyObject* answer_from_value(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
    std::optional<u128> value = called_instance_value(args, nargsf, kwnames);
    if (!value) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return Build(*value);
}

// A new integer object, never one of the interpreter's shared small integers.
PyObject* u128_to_pylong(u128 value) noexcept;

// A new instance of `cls`, UUID or a subclass whose instances object.__new__
// makes, made without running __new__ or __init__: its slots hold `integer`
// (a new reference, taken over; null: the error of making it, passed on), as
// UUID(int=integer) holds it, and is_safe (borrowed; null for
// SafeUUID.unknown).
PyObject* new_instance(PyTypeObject* cls, PyObject* integer, PyObject* is_safe) noexcept;

// new_instance() of exactly UUID with SafeUUID.unknown, what every generator
// and most class calls make: `integer` as new_instance() takes it, and made by
// the caller, which has a frame already, so that this one needs none.
PyObject* new_plain_uuid(PyObject* integer) noexcept;

// new_instance() holding a new int of the value. The generators' case is told
// apart where they call, where it costs nothing, so that the class and is_safe
// need not be kept across the making of the int.
inline PyObject* new_instance(PyTypeObject* cls, u128 value, PyObject* is_safe) noexcept {
    if (cls == LOADED.uuid_type && is_safe == nullptr) {
        return new_plain_uuid(u128_to_pylong(value));
    }
    return new_instance(cls, u128_to_pylong(value), is_safe);
}

// UUID's allocator while installed (type_slots attaches it). An instance of
// exactly UUID made with its slots still empty, as object.__new__ makes them
// for pydantic-core, psycopg's compiled loader, copy and pickle, is left out
// of the collector's lists as korvane's own are: those callers then store an
// int and a SafeUUID member, which can be in no cycle. Any other class, or a
// layout korvane does not know, allocates the interpreter's way.
PyObject* allocate_empty_uuid(PyTypeObject* type, Py_ssize_t items) noexcept;

// Whether a class allocates with PyType_GenericAlloc or with the allocator
// above, which make the same objects but for their tracking.
inline bool allocates_generically(PyTypeObject* type) noexcept {
    return type->tp_alloc == PyType_GenericAlloc || type->tp_alloc == allocate_empty_uuid;
}

// Frees an instance of exactly UUID as korvane's deallocator does while
// installed, once the collector no longer tracks it and no weak reference
// names it: its slots hold null or what releasing cannot run code for (an
// exact int, a SafeUUID member). Its body, and its int when it held the int's
// last reference, are kept for the next instances where the free lists have
// room.
void free_plain_uuid(PyObject* self) noexcept;

// Frees what the free lists keep, at uninstall(): the lists live for one
// install(), as the deallocator that fills them.
void empty_free_lists() noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// For the test hooks: how many bodies and ints the free lists hold.
struct FreeListSizes {
    unsigned bodies;
    unsigned ints;
};
FreeListSizes free_list_sizes() noexcept;
}  // namespace testing
#endif

// Stores both slots of an existing instance: `integer` as new_instance() takes
// it, is_safe borrowed (null means SafeUUID.unknown). 0, or -1 with the error
// of making `integer` set.
int set_uuid_slots(PyObject* instance, PyObject* integer, PyObject* is_safe) noexcept;

}  // namespace korvane
