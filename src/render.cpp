#include "render.hpp"

#include "instance.hpp"

#include <cstring>

namespace korvane {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr Py_ssize_t HYPHENATED_LENGTH = 36;
constexpr char URN_PREFIX[] = "urn:uuid:";
constexpr Py_ssize_t URN_PREFIX_LENGTH = sizeof URN_PREFIX - 1;

void write_hex_16(uint64_t value, char* out) noexcept {
    for (int i = 0; i < 16; ++i) {
        out[i] = HEX_DIGITS[(value >> (60 - 4 * i)) & 0xf];
    }
}

// The 8-4-4-4-12 form of the 32 digits.
void write_hyphenated(const char* hex, char* out) noexcept {
    std::memcpy(out, hex, 8);
    out[8] = '-';
    std::memcpy(out + 9, hex + 8, 4);
    out[13] = '-';
    std::memcpy(out + 14, hex + 12, 4);
    out[18] = '-';
    std::memcpy(out + 19, hex + 16, 4);
    out[23] = '-';
    std::memcpy(out + 24, hex + 20, 12);
}

// A new compact ASCII string of `length` characters whose data `fill` writes.
template <typename Fill>
PyObject* new_ascii(Py_ssize_t length, Fill fill) noexcept {
    PyObject* text = PyUnicode_New(length, 127);
    if (text != nullptr) {
        fill(static_cast<char*>(PyUnicode_DATA(text)));
    }
    return text;
}

PyObject* new_hyphenated(u128 value) noexcept {
    char hex[32];
    write_hex_32(value, hex);
    return new_ascii(HYPHENATED_LENGTH, [&hex](char* out) { write_hyphenated(hex, out); });
}

}  // namespace

void write_hex_32(u128 value, char* out) noexcept {
    write_hex_16(static_cast<uint64_t>(value >> 64), out);
    write_hex_16(static_cast<uint64_t>(value), out + 16);
}

KORVANE_VECTORCALL(uuid_str_vectorcall) {
    std::optional<u128> value = called_instance_value(args, nargsf, kwnames);
    if (!value) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return new_hyphenated(*value);
}

KORVANE_VECTORCALL(uuid_hex_vectorcall) {
    std::optional<u128> value = called_instance_value(args, nargsf, kwnames);
    if (!value) {
        return call_original(callable, args, nargsf, kwnames);
    }
    char hex[32];
    write_hex_32(*value, hex);
    return new_ascii(32, [&hex](char* out) { std::memcpy(out, hex, 32); });
}

KORVANE_VECTORCALL(uuid_urn_vectorcall) {
    std::optional<u128> value = called_instance_value(args, nargsf, kwnames);
    if (!value) {
        return call_original(callable, args, nargsf, kwnames);
    }
    char hex[32];
    write_hex_32(*value, hex);
    return new_ascii(URN_PREFIX_LENGTH + HYPHENATED_LENGTH, [&hex](char* out) {
        std::memcpy(out, URN_PREFIX, URN_PREFIX_LENGTH);
        write_hyphenated(hex, out + URN_PREFIX_LENGTH);
    });
}

KORVANE_VECTORCALL(uuid_repr_vectorcall) {
    if (positional_count(nargsf) != 1 || keyword_count(kwnames) != 0 ||
        !is_uuid_instance(args[0])) {
        return call_original(callable, args, nargsf, kwnames);
    }
    // A subclass shows its own name, looked up each time like the original does.
    static PyObject* name_key = nullptr;
    static PyObject* class_key = nullptr;
    if (interned_name(name_key, "__name__") == nullptr ||
        interned_name(class_key, "__class__") == nullptr) {
        return nullptr;
    }
    Ref name;
    {
        // The original names self.__class__, which a subclass may define as it
        // likes; an instance of exactly UUID has its type there.
        PyObject* self = args[0];
        Ref cls = Py_IS_TYPE(self, reinterpret_cast<PyTypeObject*>(UUID_TYPE))
                      ? Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)))
                      : Ref::steal(PyObject_GetAttr(self, class_key));
        if (!cls) {
            return nullptr;
        }
        name = Ref::steal(PyObject_GetAttr(cls.get(), name_key));
    }
    if (!name) {
        return nullptr;
    }
    // The __name__ lookup can run Python code, so the slot is read only after it.
    std::optional<u128> value = read_uuid_int(args[0]);
    // A metaclass may give __name__ something other than a str, which the
    // original's f-string formatting knows how to show.
    if (!value || !PyUnicode_Check(name.get())) {
        name.reset();
        return call_original(callable, args, nargsf, kwnames);
    }
    if (!PyUnicode_IS_ASCII(name.get())) {
        Ref text = Ref::steal(new_hyphenated(*value));
        if (!text) {
            return nullptr;
        }
        return PyUnicode_FromFormat("%U('%U')", name.get(), text.get());
    }
    // The usual case, an ASCII class name: the result is written in place.
    Py_ssize_t name_length = PyUnicode_GET_LENGTH(name.get());
    const void* name_data = PyUnicode_DATA(name.get());
    char hex[32];
    write_hex_32(*value, hex);
    return new_ascii(name_length + 2 + HYPHENATED_LENGTH + 2, [&](char* out) {
        std::memcpy(out, name_data, static_cast<size_t>(name_length));
        out += name_length;
        std::memcpy(out, "('", 2);
        write_hyphenated(hex, out + 2);
        std::memcpy(out + 2 + HYPHENATED_LENGTH, "')", 2);
    });
}

}  // namespace korvane
