#include "compare.hpp"

#include "instance.hpp"

#include <optional>

namespace korvane {
namespace {

enum class Order { less, equal, greater };

// The longest integer whose digits korvane compares itself: a UUID value and
// then some, up to 2**150 - 1.
constexpr uintptr_t MAX_COMPARED_DIGITS = 5;

// How the integers in two int slots order, read from their digits; nothing when
// korvane leaves the comparison to the uuid module (an empty slot, something
// other than a non-negative int, or an int too long to be worth comparing here).
std::optional<Order> order_slots(PyObject* self, PyObject* other) noexcept {
    PyObject* left = *int_slot(self);
    PyObject* right = *int_slot(other);
    if (left == nullptr || right == nullptr ||
        !PyType_HasFeature(Py_TYPE(left), Py_TPFLAGS_LONG_SUBCLASS) ||
        !PyType_HasFeature(Py_TYPE(right), Py_TPFLAGS_LONG_SUBCLASS)) {
        return std::nullopt;
    }
    if (left == right) {
        return Order::equal;
    }
    compat::LongDigits a = compat::long_digits(left);
    compat::LongDigits b = compat::long_digits(right);
    if (a.negative || b.negative) {
        return std::nullopt;
    }
    // Integers are stored without leading zero digits, so more digits is larger.
    if (a.count != b.count) {
        return a.count < b.count ? Order::less : Order::greater;
    }
    if (a.count > MAX_COMPARED_DIGITS) {
        return std::nullopt;
    }
    for (uintptr_t i = a.count; i-- > 0;) {
        if (a.digit[i] != b.digit[i]) {
            return a.digit[i] < b.digit[i] ? Order::less : Order::greater;
        }
    }
    return Order::equal;
}

}  // namespace

std::optional<bool> compare_values(PyObject* self, PyObject* other, int op) noexcept {
    std::optional<Order> order = order_slots(self, other);
    if (!order) {
        return std::nullopt;
    }
    switch (op) {
        case Py_EQ:
            return *order == Order::equal;
        case Py_NE:
            return *order != Order::equal;
        case Py_LT:
            return *order == Order::less;
        case Py_GT:
            return *order == Order::greater;
        case Py_LE:
            return *order != Order::greater;
        default:
            return *order != Order::less;
    }
}

// The second operand is examined first because a non-UUID there is answered with
// NotImplemented whatever the first is, as the uuid module does.
template <int Op>
PyObject* uuid_compare_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 2)) {
        return call_original(callable, args, nargsf, kwnames);
    }
    PyObject* self = args[0];
    PyObject* other = args[1];
    if (!reads_by_value(other)) {
        // The uuid module tests against the class its dictionary now names,
        // which is UUID_TYPE unless something rebound it.
        if (UUID_CLASS_REBOUND) {
            return call_original(callable, args, nargsf, kwnames);
        }
        // A UUID korvane may not read (a subclass of another layout or with an
        // `int` of its own), or an object that claims to be one through
        // __class__: the uuid module compares it by its attributes.
        int claims = PyObject_IsInstance(other, UUID_TYPE);
        if (claims < 0) {
            return nullptr;
        }
        if (claims == 0) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        return call_original(callable, args, nargsf, kwnames);
    }
    if (!reads_by_value(self)) {
        return call_original(callable, args, nargsf, kwnames);
    }
    std::optional<bool> holds = compare_values(self, other, Op);
    if (!holds) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return Py_NewRef(*holds ? Py_True : Py_False);
}

template PyObject* uuid_compare_vectorcall<Py_EQ>(PyObject*, PyObject* const*, size_t,
                                                  PyObject*) noexcept;
template PyObject* uuid_compare_vectorcall<Py_LT>(PyObject*, PyObject* const*, size_t,
                                                  PyObject*) noexcept;
template PyObject* uuid_compare_vectorcall<Py_GT>(PyObject*, PyObject* const*, size_t,
                                                  PyObject*) noexcept;
template PyObject* uuid_compare_vectorcall<Py_LE>(PyObject*, PyObject* const*, size_t,
                                                  PyObject*) noexcept;
template PyObject* uuid_compare_vectorcall<Py_GE>(PyObject*, PyObject* const*, size_t,
                                                  PyObject*) noexcept;

Py_hash_t uuid_hash(PyObject* self) noexcept {
    PyObject* slot = *int_slot(self);
    if (slot == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "korvane: UUID int slot is null");
        return -1;
    }
    if (PyLong_CheckExact(slot)) {
        return PyLong_Type.tp_hash(slot);
    }
    // Hashing something other than an int can run Python code that rebinds the
    // slot; the object must outlive its own hash.
    Ref value = Ref::borrow(slot);
    return PyObject_Hash(value.get());
}

PyObject* uuid_hash_method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 1) || !reads_by_value(args[0])) {
        return call_original(callable, args, nargsf, kwnames);
    }
    Py_hash_t hash = uuid_hash(args[0]);
    if (hash == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    return PyLong_FromSsize_t(hash);
}

namespace {

// The object in the int slot for __int__, used whatever it holds as the uuid
// module does. An empty slot is korvane's own error rather than
// uuid.py's AttributeError: only object.__new__ without __init__ leaves one,
// and the renderers, which hand such an instance on, have no value to show.
Result<Borrowed> slot_int(PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 1) || !reads_by_value(args[0])) {
        return Result<Borrowed>::hand_on();
    }
    PyObject* value = *int_slot(args[0]);
    if (value == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "korvane: UUID int slot is null");
        return Result<Borrowed>::failed();
    }
    return Result<Borrowed>::ready(value);
}

PyObject* uuid_int_method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) noexcept {
    Result<Borrowed> slot = slot_int(args, nargsf, kwnames);
    if (slot.outcome == Outcome::hand_on) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return Py_XNewRef(slot.value);
}

constexpr Row ROWS[] = {
    {.name = "__eq__", .replacement = uuid_eq_vectorcall, .reach = Reach::method},
    {.name = "__lt__", .replacement = uuid_lt_vectorcall, .reach = Reach::method},
    {.name = "__gt__", .replacement = uuid_gt_vectorcall, .reach = Reach::method},
    {.name = "__le__", .replacement = uuid_le_vectorcall, .reach = Reach::method},
    {.name = "__ge__", .replacement = uuid_ge_vectorcall, .reach = Reach::method},
    {.name = "__hash__", .replacement = uuid_hash_method_vectorcall, .reach = Reach::method},
    {.name = "__int__", .replacement = uuid_int_method_vectorcall, .reach = Reach::method},
};

}  // namespace

constinit const std::span<const Row> COMPARE_ROWS = ROWS;

}  // namespace korvane
