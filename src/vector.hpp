// The routines korvane writes twice: a portable one, and one for the vector
// unit of a processor that has it (AVX2 on x86-64). Both give the same
// results; which one runs is chosen once, when the module initialises, and
// called through a pointer: what a call through the procedure linkage table
// costs, with no test of the processor per call. The next architecture's
// routines and their detection go here too.
#pragma once

#include "host.hpp"

#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVANE_AVX2_ROUTINES 1
#include <immintrin.h>
#endif

namespace korvane {

// Whether the processor, and the operating system's saving of its registers,
// let code use AVX2. glibc (2.33 and later) read the processor once when the
// process started; asking it runs no CPUID, which a virtual machine traps
// (libgcc's __builtin_cpu_init() runs a dozen or more). Its question is found
// through a weak reference, which stays null under an older glibc or another
// libc, rather than through <sys/platform/x86.h>: that header is missing below
// glibc 2.33 (a wheel's target), and clang 16 cannot compile glibc 2.36's as
// C++ (it uses C's _Bool). Without that answer the processor is asked
// directly, by each choice of a routine when the module initialises.
#if defined(__x86_64__)
struct GlibcCpuidLeaf {
    unsigned int cpuid[4];
    unsigned int active[4];
};
extern "C" const GlibcCpuidLeaf* __x86_get_cpuid_feature_leaf(unsigned int) __attribute__((weak));

inline bool processor_has_avx2() noexcept {
    constexpr unsigned int AVX2 = 1u << 5;
#ifdef __GLIBC__
    if (__x86_get_cpuid_feature_leaf != nullptr) {
        constexpr unsigned int LEAF_7 = 1, EBX = 1;
        return (__x86_get_cpuid_feature_leaf(LEAF_7)->active[EBX] & AVX2) != 0;
    }
#endif
    // GCOVR_EXCL_START: only musl (the musllinux wheel) and a glibc older than
    // 2.33 leave the question here, and coverage is measured under a newer
    // glibc.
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
    // GCOVR_EXCL_STOP
}
#else
inline bool processor_has_avx2() noexcept {
    return false;
}
#endif

#ifdef KORVANE_AVX2_ROUTINES
// For the helpers of an AVX2 routine: inlined into it, compiled for AVX2.
#define KORVANE_AVX2_HELPER [[gnu::always_inline]] __attribute__((target("avx2"))) inline
// An AVX2 routine where korvane compiles them, nullptr elsewhere.
#define KORVANE_AVX2_ROUTINE(routine) routine

constexpr uint8_t ZERO_BYTE = 0x80;  // a vpshufb index that gives 0
#else
#define KORVANE_AVX2_ROUTINE(routine) nullptr
#endif

// The kinds of routine, by which the tests run each of them.
enum class Routine { portable, avx2 };

// Whether this processor can run routines of the kind (the portable ones always).
inline bool routine_available(Routine kind) noexcept {
#ifdef KORVANE_AVX2_ROUTINES
    return kind == Routine::portable || processor_has_avx2();
#else
    return kind == Routine::portable;
#endif
}

// A routine in its portable and its vector version (nullptr where none is
// compiled), and the one this processor runs, which calls go through: the
// portable one until choose(). The two are template arguments so that the
// compiler sees every value `chosen` can take, and calls through it as through
// any pointer, without guessing at one.
template <auto PORTABLE, auto VECTOR>
struct Dispatch {
    static constexpr bool HAS_VECTOR = !std::is_null_pointer_v<decltype(VECTOR)>;

    // The only member, where the tests read it through the module's symbol table.
    decltype(PORTABLE) chosen = PORTABLE;

    // `avx2` is processor_has_avx2(), asked once by the unit that chooses.
    void choose(bool avx2) noexcept {
        if constexpr (HAS_VECTOR) {
            if (avx2) {
                chosen = VECTOR;
            }
        }
    }

    // The routine of the kind named, which must be available.
    decltype(PORTABLE) of_kind(Routine kind) const noexcept {
        if constexpr (HAS_VECTOR) {
            if (kind == Routine::avx2) {
                return VECTOR;
            }
        }
        return PORTABLE;
    }

    Routine in_use() const noexcept {
        return chosen == PORTABLE ? Routine::portable : Routine::avx2;
    }
};

}  // namespace korvane
