#include "compare.hpp"

#include "instance.hpp"

#include <optional>
#include <utility>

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

constexpr uint64_t HASH_MODULUS = (uint64_t{1} << 61) - 1;
static_assert(HASH_MODULUS == _PyHASH_MODULUS, "the interpreter hashes ints modulo 2**61 - 1");

// A digit times 2**bits, modulo the hash modulus, below 2**61: 2**61 is 1
// modulo it, so the bits shifted past bit 60 come back at the bottom.
template <unsigned BITS>
constexpr uint64_t digit_residue(uint32_t digit) noexcept {
    if constexpr (BITS + 30 <= 61) {
        return uint64_t{digit} << BITS;
    } else {
        return ((uint64_t{digit} << BITS) & HASH_MODULUS) | uint64_t{digit} >> (61 - BITS);
    }
}

// Digit i weighs 2**(30 i), which is 2**(30 i mod 61) modulo the prime.
constexpr unsigned DIGIT_WEIGHT[MAX_COMPARED_DIGITS] = {0, 30, 60, 90 - 61, 120 - 61};

// The residues of the first COUNT digits, added: five stay below 2**64.
template <size_t... I>
uint64_t residue_sum(const uint32_t* digit, std::index_sequence<I...>) noexcept {
    return (uint64_t{0} + ... + digit_residue<DIGIT_WEIGHT[I]>(digit[I]));
}

// One fold brings the sum of residues below the prime plus 5, one subtraction
// below the prime. The result is at most 2**61 - 2, never the -1 that the
// interpreter keeps for an error.
Py_hash_t reduced(uint64_t sum) noexcept {
    sum = (sum & HASH_MODULUS) + (sum >> 61);
    return static_cast<Py_hash_t>(sum >= HASH_MODULUS ? sum - HASH_MODULUS : sum);
}

// hash() of a non-negative int of at most five digits, as the interpreter
// computes it: its value modulo the prime 2**61 - 1, reduced all the way.
// Nothing for other ints, which get the interpreter's hash.
std::optional<Py_hash_t> hash_of_digits(PyObject* integer) noexcept {
    compat::LongDigits number = compat::long_digits(integer);
    if (number.negative) {
        return std::nullopt;
    }
    const uint32_t* d = number.digit;
    // Five digits, the UUIDs but one in 256, tested before the others.
    if (number.count == 5) [[likely]] {
        return reduced(residue_sum(d, std::make_index_sequence<5>()));
    }
    switch (number.count) {
        case 4:
            return reduced(residue_sum(d, std::make_index_sequence<4>()));
        case 3:
            return reduced(residue_sum(d, std::make_index_sequence<3>()));
        case 2:
            return reduced(residue_sum(d, std::make_index_sequence<2>()));
        case 1:
            return reduced(d[0]);
        case 0:
            return 0;
        default:
            return std::nullopt;
    }
}

// hash() of what the int slot holds when it is not an exact int: a subclass
// may define its own __hash__, which can run Python code that rebinds the
// slot, so the object must outlive its own hash.
[[gnu::noinline]] Py_hash_t hash_of_other_slot(PyObject* slot) noexcept {
    if (slot == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "korvane: UUID int slot is null");
        return -1;
    }
    Ref value = Ref::borrow(slot);
    return PyObject_Hash(value.get());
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
        // which is the loaded UUID class unless something rebound it.
        if (LOADED.uuid_class_rebound) {
            return call_original(callable, args, nargsf, kwnames);
        }
        // A UUID korvane may not read (a subclass of another layout or with an
        // `int` of its own), or an object that claims to be one through
        // __class__: the uuid module compares it by its attributes.
        int claims = PyObject_IsInstance(other, reinterpret_cast<PyObject*>(LOADED.uuid_type));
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
    if (slot == nullptr || !PyLong_CheckExact(slot)) [[unlikely]] {
        return hash_of_other_slot(slot);
    }
    // Folded here from the digits rather than through the int's hash, which
    // loops over them.
    if (std::optional<Py_hash_t> hash = hash_of_digits(slot)) [[likely]] {
        return *hash;
    }
    return PyLong_Type.tp_hash(slot);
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
