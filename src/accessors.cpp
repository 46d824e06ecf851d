#include "accessors.hpp"

#include "instance.hpp"

#include <algorithm>
#include <optional>

namespace korvane {
namespace {

uint64_t time_low(u128 value) noexcept {
    return static_cast<uint64_t>(value >> 96);
}

uint64_t time_mid(u128 value) noexcept {
    return static_cast<uint64_t>(value >> 80) & 0xffff;
}

uint64_t time_hi_version(u128 value) noexcept {
    return static_cast<uint64_t>(value >> 64) & 0xffff;
}

uint64_t clock_seq_hi_variant(u128 value) noexcept {
    return static_cast<uint64_t>(value >> 56) & 0xff;
}

uint64_t clock_seq_low(u128 value) noexcept {
    return static_cast<uint64_t>(value >> 48) & 0xff;
}

// The low 6 bits of clock_seq_hi_variant above the 8 of clock_seq_low.
uint64_t clock_seq(u128 value) noexcept {
    return static_cast<uint64_t>(value >> 48) & 0x3fff;
}

uint64_t node(u128 value) noexcept {
    return static_cast<uint64_t>(value) & 0xffffffffffff;
}

// The version nibble means something only for the RFC variant (bits 63-62 are
// 10); the bits are tested directly rather than through the variant object, so
// that `time` and `version` agree whatever the module's globals hold.
std::optional<unsigned> rfc_version(u128 value) noexcept {
    if ((clock_seq_hi_variant(value) >> 6) != 0b10) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value >> 76) & 0xf;
}

// Versions 6 and 7 lay their timestamps out differently from version 1, and the
// uuid module reads each in its own layout; every other value, whatever its
// version, is read with the version 1 layout, as the module does.
uint64_t timestamp(u128 value) noexcept {
    uint64_t time_hi_low_bits = time_hi_version(value) & 0x0fff;
    switch (compat::TIME_FOLLOWS_VERSION ? rfc_version(value).value_or(0) : 1) {
        case 6:
            return time_low(value) << 28 | time_mid(value) << 12 | time_hi_low_bits;
        case 7:
            return static_cast<uint64_t>(value >> 80);
        default:
            return time_hi_low_bits << 48 | time_mid(value) << 32 | time_low(value);
    }
}

// The variant constants the module held when korvane loaded them, not its
// current globals: the value decides the variant, a rebinding does not.
Borrowed variant_object(u128 value) noexcept {
    uint64_t top_bits = clock_seq_hi_variant(value) >> 5;
    if ((top_bits & 0b100) == 0) {
        return LOADED.reserved_ncs;
    }
    if ((top_bits & 0b010) == 0) {
        return LOADED.rfc_4122;
    }
    if ((top_bits & 0b001) == 0) {
        return LOADED.reserved_microsoft;
    }
    return LOADED.reserved_future;
}

PyObject* new_fields_tuple(u128 value) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(6));
    if (!tuple) {
        return nullptr;
    }
    const uint64_t fields[6] = {
        time_low(value),      time_mid(value), time_hi_version(value), clock_seq_hi_variant(value),
        clock_seq_low(value), node(value),
    };
    for (Py_ssize_t i = 0; i < 6; ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(fields[i]);
        if (item == nullptr) {
            // The positions not yet filled are still null, which the tuple's
            // release skips.
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

PyObject* new_bytes(u128 value) noexcept {
    char buffer[UUID_BYTES];
    store_big_endian(value, buffer);
    return PyBytes_FromStringAndSize(buffer, UUID_BYTES);
}

PyObject* new_bytes_le(u128 value) noexcept {
    PyObject* result = PyBytes_FromStringAndSize(nullptr, UUID_BYTES);
    if (result != nullptr) {
        // time_low, time_mid and time_hi_version little-endian, the rest as in `bytes`.
        char* out = PyBytes_AS_STRING(result);
        store_big_endian(value, out);
        std::reverse(out, out + 4);
        std::reverse(out + 4, out + 6);
        std::reverse(out + 6, out + 8);
    }
    return result;
}

PyObject* new_variant(u128 value) noexcept {
    return Py_NewRef(variant_object(value));
}

PyObject* new_version(u128 value) noexcept {
    std::optional<unsigned> version = rfc_version(value);
    return version ? PyLong_FromLong(*version) : Py_NewRef(Py_None);
}

// The int that `Read` finds in a value.
template <uint64_t (*Read)(u128)>
PyObject* new_integer(u128 value) noexcept {
    return PyLong_FromUnsignedLongLong(Read(value));
}

constexpr Row ROWS[] = {
    {.name = "bytes", .replacement = answer_from_value<new_bytes>, .reach = Reach::property},
    {.name = "bytes_le", .replacement = answer_from_value<new_bytes_le>, .reach = Reach::property},
    {.name = "fields",
     .replacement = answer_from_value<new_fields_tuple>,
     .reach = Reach::property},
    {.name = "time_low",
     .replacement = answer_from_value<new_integer<time_low>>,
     .reach = Reach::property},
    {.name = "time_mid",
     .replacement = answer_from_value<new_integer<time_mid>>,
     .reach = Reach::property},
    {.name = "time_hi_version",
     .replacement = answer_from_value<new_integer<time_hi_version>>,
     .reach = Reach::property},
    {.name = "clock_seq_hi_variant",
     .replacement = answer_from_value<new_integer<clock_seq_hi_variant>>,
     .reach = Reach::property},
    {.name = "clock_seq_low",
     .replacement = answer_from_value<new_integer<clock_seq_low>>,
     .reach = Reach::property},
    {.name = "time",
     .replacement = answer_from_value<new_integer<timestamp>>,
     .reach = Reach::property},
    {.name = "clock_seq",
     .replacement = answer_from_value<new_integer<clock_seq>>,
     .reach = Reach::property},
    {.name = "node", .replacement = answer_from_value<new_integer<node>>, .reach = Reach::property},
    {.name = "variant", .replacement = answer_from_value<new_variant>, .reach = Reach::property},
    {.name = "version", .replacement = answer_from_value<new_version>, .reach = Reach::property},
};

}  // namespace

constinit const std::span<const Row> ACCESSOR_ROWS = ROWS;

}  // namespace korvane
