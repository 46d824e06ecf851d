// The small layer korvane puts between itself and the interpreter's C API: an
// owning reference type and the vectorcall signature every replacement shares.
#pragma once

#include "compat.hpp"

#include <cstddef>

#if defined(__x86_64__) && defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 33)
#include <sys/platform/x86.h>
#define KORVANE_LIBC_KNOWS_CPU 1
#endif
#endif

namespace korvane {

// A UUID value: bit 0 is the least significant bit, bytes most significant first.
__extension__ typedef unsigned __int128 u128;

// How a function of korvane's says how it ended, one shape per kind of answer:
//
// - int: 0 (or a count, or 1 and 0 for yes and no), or -1 with an error set,
//   as the interpreter's own functions do.
// - PyObject*: a new reference, or null with an error set.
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

// Whether the processor, and the operating system's saving of its registers,
// let code use AVX2. glibc read the processor once when the process started;
// asking it runs no CPUID, which a virtual machine traps: libgcc's
// __builtin_cpu_init() runs a dozen or more, and cost more than the rest of
// loading the module on the machines korvane is measured on.
#if defined(KORVANE_LIBC_KNOWS_CPU)
inline bool processor_has_avx2() noexcept {
    return CPU_FEATURE_ACTIVE(AVX2);
}
#elif defined(__x86_64__)
// Built against a glibc older than 2.33 (a wheel), whose headers lack the
// question, or another libc; zig's __builtin_cpu_supports answers no to
// everything there.
// The running glibc may still answer it: its function is found at load time
// through a weak reference, which stays null under an older glibc. There the
// processor is asked directly, once.
struct GlibcCpuidLeaf {
    unsigned int cpuid[4];
    unsigned int active[4];
};
extern "C" const GlibcCpuidLeaf* __x86_get_cpuid_feature_leaf(unsigned int) __attribute__((weak));

inline bool processor_has_avx2() noexcept {
    constexpr unsigned int LEAF_7 = 1, EBX = 1, AVX2 = 1u << 5;
#ifdef __GLIBC__
    if (__x86_get_cpuid_feature_leaf != nullptr) {
        return (__x86_get_cpuid_feature_leaf(LEAF_7)->active[EBX] & AVX2) != 0;
    }
#endif
    unsigned int eax, ebx, ecx, edx;
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    constexpr unsigned int OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((ecx & (OSXSAVE | AVX)) != (OSXSAVE | AVX)) {
        return false;
    }
    unsigned int xcr0, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    constexpr unsigned int SSE_AND_AVX_STATE = 0x6;
    if ((xcr0 & SSE_AND_AVX_STATE) != SSE_AND_AVX_STATE) {
        return false;
    }
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
    return (ebx & AVX2) != 0;
}
#else
inline bool processor_has_avx2() noexcept {
    return false;
}
#endif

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
