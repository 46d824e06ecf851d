#include "instance.hpp"

namespace korvane {
namespace {

unsigned digit_count(u128 value) noexcept {
    unsigned count = 0;
    while (value != 0) {
        ++count;
        value >>= 30;
    }
    return count;
}

// Both slots are written before either old value is released, so that a
// finaliser run by the release sees a complete instance.
void store_slots(PyObject* instance, PyObject* integer, PyObject* is_safe) noexcept {
    PyObject** int_place = int_slot(instance);
    PyObject** is_safe_place = is_safe_slot(instance);
    PyObject* old_int = *int_place;
    PyObject* old_is_safe = *is_safe_place;
    *int_place = integer;
    *is_safe_place = is_safe;
    Py_XDECREF(old_int);
    Py_XDECREF(old_is_safe);
}

PyObject* new_is_safe(PyObject* is_safe) noexcept {
    return Py_NewRef(is_safe != nullptr ? is_safe : SAFE_UUID_UNKNOWN);
}

}  // namespace

PyObject* u128_to_pylong(u128 value) noexcept {
    unsigned count = digit_count(value);
    // The public writer API hands back the shared small integers; korvane wants a
    // fresh object of exactly the digits it writes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    PyLongObject* result = _PyLong_New(static_cast<Py_ssize_t>(count));
#pragma GCC diagnostic pop
    if (result == nullptr) {
        return nullptr;
    }
    if (count == 0) {
        result->long_value.lv_tag = digits::SIGN_ZERO;
        return reinterpret_cast<PyObject*>(result);
    }
    result->long_value.lv_tag = uintptr_t{count} << digits::COUNT_SHIFT;
    for (unsigned i = 0; i < count; ++i) {
        result->long_value.ob_digit[i] = static_cast<uint32_t>(value >> (30 * i)) & digits::MASK;
    }
    return reinterpret_cast<PyObject*>(result);
}

PyObject* allocate_uuid(u128 value) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(UUID_TYPE);
    Ref instance = Ref::steal(PyType_GenericAlloc(type, 0));
    if (!instance) {
        return nullptr;
    }
    PyObject* integer = u128_to_pylong(value);
    if (integer == nullptr) {
        return nullptr;
    }
    store_slots(instance.get(), integer, new_is_safe(nullptr));
    return instance.release();
}

int set_uuid_slots(PyObject* instance, u128 value, PyObject* is_safe) noexcept {
    PyObject* integer = u128_to_pylong(value);
    if (integer == nullptr) {
        return -1;
    }
    store_slots(instance, integer, new_is_safe(is_safe));
    return 0;
}

void set_uuid_slots_from_pylong(PyObject* instance, PyObject* integer, PyObject* is_safe) noexcept {
    store_slots(instance, Py_NewRef(integer), new_is_safe(is_safe));
}

}  // namespace korvane
