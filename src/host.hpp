// The small layer korvane puts between itself and the interpreter's C API: how
// its functions end, an owning reference type, the vectorcall signature every
// replacement shares, the call shapes they read, how an enumerator indexes a
// table, and the wall clock.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <ctime>
#include <optional>
#include <type_traits>

namespace korvane {

// A UUID value: bit 0 is the least significant bit, bytes most significant first.
__extension__ typedef unsigned __int128 u128;

// The position an enumerator stands for in the tables its enum indexes, such
// as NAMES by Name: the enums are scoped, so that no enumerator passes for a
// number by accident, and the one conversion is this.
template <typename Enum>
    requires std::is_enum_v<Enum>
constexpr std::underlying_type_t<Enum> index(Enum value) noexcept {
    return static_cast<std::underlying_type_t<Enum>>(value);
}

// How a function of korvane's says how it ended, one shape per kind of answer:
//
// - int: 0 (or a count, or 1 and 0 for yes and no), or -1 with an error set,
//   as the interpreter's own functions do.
// - PyObject*: a new reference, or null with an error set. Where a function
//   says so, null with no error set means there is nothing to give
//   (compat::type_lookup).
// - Borrowed: a reference the caller does not own, which whatever holds it (a
//   global, an instance's slot, a cache) keeps alive until the caller next
//   runs code that may change that holder; declared as Borrowed so that it is
//   seen where the function is.
// - Ref: what PyObject* says, for a caller that keeps the reference: an
//   owned one, or empty with an error set (or, where the function says so,
//   empty with none).
// - bool and std::optional: an answer that never raises. From a step of a
//   call, false or nothing means the call is one for the code korvane
//   replaced, to be handed on unchanged (bind_arguments, read_uuid_int).
// - Outcome and Result: a step that may end all three ways, with what the
//   next step needs (ready), with the call to be handed on unchanged
//   (hand_on), or with an error set (failed).
enum class Outcome { ready, hand_on, failed };

// A step's outcome and, when it is ready, its value.
template <typename T>
struct Result {
    Outcome outcome;
    T value{};

    static Result ready(T value) noexcept { return {Outcome::ready, value}; }
    static Result hand_on() noexcept { return {Outcome::hand_on}; }
    static Result failed() noexcept { return {Outcome::failed}; }
};

// A PyObject* returned without a reference for the caller (see above).
using Borrowed = PyObject*;

// The signature of every native replacement and of the entry points it saves.
using VectorcallFn = PyObject* (*)(PyObject * callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames);

// One strong reference, released when the owner goes away. Move-only so that a
// reference has exactly one owner at any time; borrowed references stay raw.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a new reference (null stays null: the error is the caller's to report).
    static Ref steal(PyObject* object) noexcept {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    // Takes a reference of its own to a borrowed object.
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return steal(object);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller, who now owns it.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

    void reset() noexcept { Py_CLEAR(object_); }

private:
    PyObject* object_ = nullptr;
};

// Stores a new owned reference (or null) in a global and only then releases the
// old one, so that a finaliser run by the release never sees a freed object.
inline void replace_global(PyObject*& global, PyObject* owned) noexcept {
    Py_XSETREF(global, owned);
}

// Whether the error just raised is an ordinary one, which korvane may clear
// where uuid.py's answer does not depend on it. Not what is no ordinary error
// (KeyboardInterrupt, SystemExit), nor a failed allocation: they belong to the
// caller, whatever korvane was doing, and clearing one loses it.
inline bool error_is_ordinary() noexcept {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Whether the error just raised may be cleared so that the original runs the
// same Python code again and reports what it meets: an ordinary error, since
// the second run may not meet it again, and it would be lost. Not an exhausted
// stack: a retry at every level of a recursion takes time exponential in its
// depth.
inline bool error_allows_retry() noexcept {
    return error_is_ordinary() && !PyErr_ExceptionMatches(PyExc_RecursionError);
}

// The system's wall clock, or nothing when it cannot be read (errno says why).
inline std::optional<timespec> read_wall_clock() noexcept {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return std::nullopt;  // GCOVR_EXCL_LINE: Linux fails it only for a bad address.
    }
    return now;
}

inline Py_ssize_t positional_count(size_t nargsf) noexcept {
    return PyVectorcall_NARGS(nargsf);
}

inline Py_ssize_t keyword_count(PyObject* kwnames) noexcept {
    return kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
}

// The call shape most replacements settle: `count` positional arguments and
// no keywords.
inline bool plain_call(size_t nargsf, PyObject* kwnames, Py_ssize_t count) noexcept {
    return positional_count(nargsf) == count && keyword_count(kwnames) == 0;
}

}  // namespace korvane
