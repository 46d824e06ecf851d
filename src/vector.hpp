// The routines korvane writes twice: a portable one, and one for an extension
// of the processor that has it (AVX2, or the SHA extensions, on x86-64; NEON,
// or the SHA-1 instructions of the cryptographic extension, on aarch64). Both give the same
// results; which one runs is chosen once, when the module initialises, and called through a
// pointer: what a call through the procedure linkage table costs, with no test of the processor per
// call. The next architecture's routines and their detection go here too.
#pragma once

#include "host.hpp"

#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVANE_AVX2_ROUTINES 1
#define KORVANE_SHA_NI_ROUTINES 1
#include <immintrin.h>
#endif

#if defined(__aarch64__) && defined(__GNUC__)
#define KORVANE_NEON_ROUTINES 1
#define KORVANE_ARM_SHA1_ROUTINES 1
#include <arm_neon.h>
#include <sys/auxv.h>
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

struct CpuidLeaf {
    unsigned int eax, ebx, ecx, edx;
};

// The processor's answer for a leaf (subleaf 0), or zeros for a leaf above
// the highest it has: asked for one, a processor answers with its highest
// leaf's values instead, whose bits mean something else.
inline CpuidLeaf cpuid_leaf(unsigned int leaf) noexcept {
    CpuidLeaf answer{};
    __asm__("cpuid"
            : "=a"(answer.eax), "=b"(answer.ebx), "=c"(answer.ecx), "=d"(answer.edx)
            : "a"(0), "c"(0));
    if (leaf > answer.eax) {
        return CpuidLeaf{};
    }
    __asm__("cpuid"
            : "=a"(answer.eax), "=b"(answer.ebx), "=c"(answer.ecx), "=d"(answer.edx)
            : "a"(leaf), "c"(0));
    return answer;
}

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
    constexpr unsigned int OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((cpuid_leaf(1).ecx & (OSXSAVE | AVX)) != (OSXSAVE | AVX)) {
        return false;
    }
    unsigned int xcr0, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    constexpr unsigned int SSE_AND_AVX_STATE = 0x6;
    if ((xcr0 & SSE_AND_AVX_STATE) != SSE_AND_AVX_STATE) {
        return false;
    }
    return (cpuid_leaf(7).ebx & AVX2) != 0;
    // GCOVR_EXCL_STOP
}

// Whether the processor has the SHA extensions, and the SSSE3 and SSE4.1 that
// the SHA-1 routine uses beside them. They work on the SSE registers alone,
// which every x86-64 system saves, so the operating system has no say. From
// glibc's reading where it has one, as for AVX2: each CPUID instruction costs
// about 3 µs where a virtual machine traps it (measured on this project's
// machines), thirteen per import for the four that the question takes. Under
// another C library, the processor is asked.
inline bool processor_has_sha_ni() noexcept {
    constexpr unsigned int SSSE3 = 1u << 9, SSE4_1 = 1u << 19, SHA = 1u << 29;
    unsigned int leaf_1_ecx, leaf_7_ebx;
#ifdef __GLIBC__
    if (__x86_get_cpuid_feature_leaf != nullptr) {
        constexpr unsigned int LEAF_1 = 0, LEAF_7 = 1, EBX = 1, ECX = 2;
        leaf_1_ecx = __x86_get_cpuid_feature_leaf(LEAF_1)->active[ECX];
        leaf_7_ebx = __x86_get_cpuid_feature_leaf(LEAF_7)->active[EBX];
    } else
#endif
    {
        // GCOVR_EXCL_START: as for AVX2, the suite's environments have a
        // glibc that answers.
        leaf_1_ecx = cpuid_leaf(1).ecx;
        leaf_7_ebx = cpuid_leaf(7).ebx;
        // GCOVR_EXCL_STOP
    }
    return (leaf_1_ecx & (SSSE3 | SSE4_1)) == (SSSE3 | SSE4_1) && (leaf_7_ebx & SHA) != 0;
}
#else
inline bool processor_has_avx2() noexcept {
    return false;
}

inline bool processor_has_sha_ni() noexcept {
    return false;
}
#endif

// Whether the processor has Advanced SIMD (NEON), as the kernel tells every
// process; an aarch64 Linux machine without it is possible in principle only.
#ifdef KORVANE_NEON_ROUTINES
inline bool processor_has_neon() noexcept {
    constexpr unsigned long HWCAP_ADVANCED_SIMD = 1ul << 1;  // HWCAP_ASIMD
    return (getauxval(AT_HWCAP) & HWCAP_ADVANCED_SIMD) != 0;
}

// Whether the processor has the SHA-1 instructions of the cryptographic
// extension, which an aarch64 core may leave out (some Cortex-A53 and A72
// parts do). getauxval() answers under glibc and musl alike, from what the
// kernel gave the process, without a trap to the kernel.
inline bool processor_has_arm_sha1() noexcept {
    constexpr unsigned long HWCAP_SHA1_INSTRUCTIONS = 1ul << 5;  // HWCAP_SHA1
    return (getauxval(AT_HWCAP) & HWCAP_SHA1_INSTRUCTIONS) != 0;
}
#else
inline bool processor_has_neon() noexcept {
    return false;
}

inline bool processor_has_arm_sha1() noexcept {
    return false;
}
#endif

#ifdef KORVANE_AVX2_ROUTINES
// For the helpers of an AVX2 routine: inlined into it, compiled for AVX2.
#define KORVANE_AVX2_HELPER [[gnu::always_inline]] __attribute__((target("avx2"))) inline
// An AVX2 routine where korvane compiles them, nullptr elsewhere.
#define KORVANE_AVX2_ROUTINE(routine) routine
#else
#define KORVANE_AVX2_ROUTINE(routine) nullptr
#endif

// A table index that gives 0: vpshufb's for an index with bit 7 set, and
// NEON's tbl's for any index past its table.
constexpr uint8_t ZERO_BYTE = 0x80;

#ifdef KORVANE_SHA_NI_ROUTINES
// For a SHA-NI routine and its helpers: compiled for the SHA extensions and
// the SSE levels they come with, while the rest of korvane keeps the
// baseline instruction set.
#define KORVANE_SHA_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#endif

#ifdef KORVANE_ARM_SHA1_ROUTINES
// For a routine of the SHA-1 instructions and its helpers: "+crypto" (AES and
// SHA-2, whose extension holds SHA-1's instructions), not the narrower "+sha2",
// since gcc 12's arm_neon.h declares the SHA intrinsics for "+crypto" and will
// not inline them into a function of less; clang, which builds the wheels,
// takes either.
#define KORVANE_ARM_SHA1_TARGET __attribute__((target("+crypto")))
#endif

// The kinds of routine, by which the tests run each of them.
enum class Routine { portable, avx2, sha_ni, neon, arm_sha1 };

// What this architecture compiles beside the portable routines, if anything:
// KORVANE_VECTOR_ROUTINE picks its version of a routine written for both AVX2
// and NEON, KORVANE_SHA1_ROUTINE its version of SHA-1 with the processor's
// SHA-1 instructions (nullptr where it has none), and VECTOR_ROUTINES and
// SHA1_ROUTINES are their kinds.
#if defined(KORVANE_AVX2_ROUTINES) && defined(KORVANE_SHA_NI_ROUTINES)
#define KORVANE_VECTOR_ROUTINE(avx2, neon) avx2
#define KORVANE_SHA1_ROUTINE(sha_ni, arm_sha1) sha_ni
constexpr Routine VECTOR_ROUTINES = Routine::avx2;
constexpr Routine SHA1_ROUTINES = Routine::sha_ni;
#elif defined(KORVANE_NEON_ROUTINES) && defined(KORVANE_ARM_SHA1_ROUTINES)
#define KORVANE_VECTOR_ROUTINE(avx2, neon) neon
#define KORVANE_SHA1_ROUTINE(sha_ni, arm_sha1) arm_sha1
constexpr Routine VECTOR_ROUTINES = Routine::neon;
constexpr Routine SHA1_ROUTINES = Routine::arm_sha1;
#else
#define KORVANE_VECTOR_ROUTINE(avx2, neon) nullptr
#define KORVANE_SHA1_ROUTINE(sha_ni, arm_sha1) nullptr
constexpr Routine VECTOR_ROUTINES = Routine::portable;
constexpr Routine SHA1_ROUTINES = Routine::portable;
#endif

// Whether this processor can run routines of the kind (the portable ones always).
inline bool routine_available(Routine kind) noexcept {
    switch (kind) {
        case Routine::portable:
            return true;
        case Routine::avx2:
#ifdef KORVANE_AVX2_ROUTINES
            return processor_has_avx2();
#else
            return false;
#endif
        case Routine::sha_ni:
#ifdef KORVANE_SHA_NI_ROUTINES
            return processor_has_sha_ni();
#else
            return false;
#endif
        case Routine::neon:
            return processor_has_neon();
        case Routine::arm_sha1:
            return processor_has_arm_sha1();
    }
    return false;
}

// Whether this processor runs the vector routines of VECTOR_ROUTINES, asked
// once by each unit that chooses one.
inline bool processor_runs_vector_routines() noexcept {
    return VECTOR_ROUTINES != Routine::portable && routine_available(VECTOR_ROUTINES);
}

// A routine in its portable version and its version of the KIND named (nullptr
// where none is compiled), and the one this processor runs, which calls go
// through: the portable one until choose(). The two are template arguments so
// that the compiler sees every value `chosen` can take, and calls through it
// as through any pointer, without guessing at one.
template <auto PORTABLE, auto VECTOR, Routine KIND = Routine::avx2>
struct Dispatch {
    static constexpr bool HAS_VECTOR = !std::is_null_pointer_v<decltype(VECTOR)>;

    // The only member, where the tests read it through the module's symbol table.
    decltype(PORTABLE) chosen = PORTABLE;

    // `available` is whether the processor runs the KIND (processor_has_avx2()
    // for AVX2), asked once by the unit that chooses.
    void choose(bool available) noexcept {
        if constexpr (HAS_VECTOR) {
            if (available) {
                chosen = VECTOR;
            }
        }
    }

    // The routine of the kind named, which must be available.
    decltype(PORTABLE) of_kind(Routine kind) const noexcept {
        if constexpr (HAS_VECTOR) {
            if (kind == KIND) {
                return VECTOR;
            }
        }
        return PORTABLE;
    }

    Routine in_use() const noexcept { return chosen == PORTABLE ? Routine::portable : KIND; }
};

}  // namespace korvane
