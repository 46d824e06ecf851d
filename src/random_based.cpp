// Version 4 values draw every random bit from the calling thread's generator.
// Version 7 values take their millisecond and counter from one process-wide
// clock state, so that they increase across all threads, and their tail from
// the thread's generator. Version 8 defaults come from random.getrandbits, so
// that random.seed() makes them repeat as it does for the standard library.
#include "random_based.hpp"

#include "instance.hpp"
#include "random_source.hpp"
#include "references.hpp"

#include <cstdint>
#include <optional>

namespace korvane {
namespace {

PyObject* new_uuid4() noexcept {
    return new_instance(LOADED.uuid_type, with_version(random_u128(), 4), nullptr);
}

// --- version 7 ---------------------------------------------------------------------

constexpr uint64_t COUNTER_LIMIT = (uint64_t{1} << 42) - 1;
// A fresh counter leaves its top bit clear, so that at least 2**41 values fit
// into its millisecond before it overflows.
constexpr uint64_t FRESH_COUNTER_MASK = (uint64_t{1} << 41) - 1;

// One position for uuid.uuid7() and korvane.uuid7() in every thread, for the
// process: the millisecond and the counter last given. Read and written under
// the interpreter lock, which every caller holds from the clock's comparison
// to the new position.
struct Process {
    uint64_t millisecond = 0;
    uint64_t counter = 0;
};

Process PROCESS;

// Milliseconds since the Unix epoch, saturating. A clock set before the epoch
// reads as 0, which can never be later than the stored millisecond: such a
// call continues the last millisecond's counter, as when the clock goes back.
// A clock that cannot be read reads the same way.
uint64_t unix_milliseconds() noexcept {
    std::optional<timespec> now = read_wall_clock();
    if (!now || now->tv_sec < 0) {
        return 0;  // GCOVR_EXCL_LINE: no test can set the system clock back.
    }
    uint64_t milliseconds;
    if (__builtin_mul_overflow(static_cast<uint64_t>(now->tv_sec), uint64_t{1000}, &milliseconds) ||
        __builtin_add_overflow(milliseconds, static_cast<uint64_t>(now->tv_nsec) / 1'000'000,
                               &milliseconds)) {
        return UINT64_MAX;  // GCOVR_EXCL_LINE: a clock 584 million years ahead.
    }
    return milliseconds;
}

struct Uuid7Position {
    uint64_t millisecond;
    uint64_t counter;
};

// The clock is read first and is then only compared: a millisecond that is
// not later than the stored one (the same one, or a clock gone back)
// continues the stored counter, which keeps values increasing.
Uuid7Position next_uuid7_position(uint64_t now) noexcept {
    if (now > PROCESS.millisecond) {
        PROCESS.millisecond = now;
        PROCESS.counter = random_u64() & FRESH_COUNTER_MASK;
    } else if (++PROCESS.counter > COUNTER_LIMIT) {
        ++PROCESS.millisecond;
        PROCESS.counter = random_u64() & FRESH_COUNTER_MASK;
    }
    return {PROCESS.millisecond, PROCESS.counter};
}

PyObject* new_uuid7() noexcept {
    Uuid7Position position = next_uuid7_position(unix_milliseconds());
    constexpr uint64_t MILLISECOND_MASK = (uint64_t{1} << 48) - 1;
    u128 value = u128{position.millisecond & MILLISECOND_MASK} << 80;
    value |= u128{(position.counter >> 30) & 0xfff} << 64;
    value |= u128{position.counter & 0x3fff'ffff} << 32;
    value |= random_u32();
    return new_instance(LOADED.uuid_type, with_version(value, 7), nullptr);
}

// --- version 8 ---------------------------------------------------------------------

enum class Uuid8Field { a, b, c, count };

constexpr Name UUID8_PARAMETERS[index(Uuid8Field::count)] = {Name::a, Name::b, Name::c};

constexpr Field UUID8_LAYOUT[index(Uuid8Field::count)] = {{48, 80}, {12, 64}, {62, 0}};

// Whether Python's `argument & mask` is int's own masking: for int, bool and
// subclasses that keep int's `&`. A subclass with an `&` (or a reflected one)
// of its own is left to the original, which calls it.
bool masks_like_int(PyObject* argument) noexcept {
    PyTypeObject* type = Py_TYPE(argument);
    return type == &PyLong_Type || type == &PyBool_Type ||
           (PyLong_Check(argument) &&
            type->tp_as_number->nb_and == PyLong_Type.tp_as_number->nb_and);
}

// The integer modulo 2**64, two's complement for negatives: every field is at
// most 62 bits wide, so these bits hold all that its mask keeps.
uint64_t low_64_bits(PyObject* integer) noexcept {
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(integer))) {
        return static_cast<uint64_t>(
            PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(integer)));
    }
    return PyLong_AsUnsignedLongLongMask(integer);
}

// random.getrandbits(bits) modulo 2**64 into `value`: 0, or -1 with the error set.
int draw_default_field(unsigned bits, uint64_t& value) noexcept {
    // Code run by the call may install() or uninstall(), which releases the
    // cached method while it is still running: hold a reference of our own.
    Ref getrandbits = Ref::borrow(random_getrandbits_borrowed());
    if (!getrandbits) {
        return -1;
    }
    Ref count = Ref::steal(PyLong_FromUnsignedLong(bits));
    if (!count) {
        return -1;
    }
    PyObject* call_args[2] = {nullptr, count.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(getrandbits.get(), call_args + 1,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) {
        return -1;
    }
    value = PyLong_AsUnsignedLongLongMask(result.get());
    return value == UINT64_MAX && PyErr_Occurred() ? -1 : 0;
}

// Every given field is checked before any default is drawn: a call handed on
// then leaves random.getrandbits for the original to draw from, exactly as if
// korvane had not seen it, and random.seed() keeps steering both alike.
Made uuid8_generate(PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    PyObject* bound[index(Uuid8Field::count)] = {};
    if (!bind_arguments(args, positional_count(nargsf), kwnames, UUID8_PARAMETERS,
                        index(Uuid8Field::count), bound)) {
        return Made::hand_on();
    }
    for (PyObject* argument : bound) {
        if (argument != nullptr && argument != Py_None && !masks_like_int(argument)) {
            return Made::hand_on();
        }
    }
    u128 value = 0;
    for (int field = 0; field < index(Uuid8Field::count); ++field) {
        const Field& layout = UUID8_LAYOUT[field];
        uint64_t bits;
        if (bound[field] != nullptr && bound[field] != Py_None) {
            bits = low_64_bits(bound[field]);
        } else if (draw_default_field(layout.bits, bits) < 0) {
            return Made::failed();
        }
        uint64_t mask = (uint64_t{1} << layout.bits) - 1;
        value |= u128{bits & mask} << layout.shift;
    }
    return made(new_instance(LOADED.uuid_type, with_version(value, 8), nullptr));
}

}  // namespace

#ifdef KORVANE_TESTING
void set_uuid7_position(uint64_t millisecond, uint64_t counter) noexcept {
    PROCESS.millisecond = millisecond;
    PROCESS.counter = counter;
}
#endif

namespace {

PyObject* uuid4_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 0) || LOADED.uuid_class_rebound) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return new_uuid4();
}

PyObject* uuid7_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 0) || LOADED.uuid_class_rebound) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return new_uuid7();
}

PyObject* uuid8_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    if (LOADED.uuid_class_rebound) [[unlikely]] {
        return call_original(callable, args, nargsf, kwnames);
    }
    return answer(uuid8_generate(args, nargsf, kwnames), callable, args, nargsf, kwnames);
}

constexpr Row ROWS[] = {
    {.name = "uuid4", .replacement = uuid4_vectorcall, .reach = Reach::module_function},
    v6_to_v8_row("uuid7", uuid7_vectorcall, Reach::module_function),
    v6_to_v8_row("uuid8", uuid8_vectorcall, Reach::module_function),
};

}  // namespace

constinit const std::span<const Row> RANDOM_BASED_ROWS = ROWS;

PyObject* py_uuid7(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (load_uuid_references() < 0) {
        return nullptr;
    }
    Made outcome = nargs == 0 && keyword_count(kwnames) == 0 ? made(new_uuid7()) : Made::hand_on();
    return answer_own(outcome, "uuid7() takes no arguments");
}

PyObject* py_uuid8(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (load_uuid_references() < 0) {
        return nullptr;
    }
    return answer_own(uuid8_generate(args, static_cast<size_t>(nargs), kwnames), INVALID_ARGUMENTS);
}

}  // namespace korvane
