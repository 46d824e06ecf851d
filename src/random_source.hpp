// The per-thread cryptographically secure generator behind uuid4, uuid7 and the
// version-1 sequence counter, and the cached random.getrandbits behind uuid8.
#pragma once

#include "vector.hpp"

#include <cstddef>
#include <cstdint>

namespace korvane {

// Registers what every thread's generator relies on: its wipe at thread exit
// and the fork count. Called once when the module loads; 0, or -1 with an
// error set.
int prepare_random_source() noexcept;

// Draws from the calling thread's generator. They cannot fail: if the
// operating system cannot key a generator, the process ends with a diagnostic.
void random_fill(void* destination, size_t size) noexcept;
uint32_t random_u32() noexcept;
uint64_t random_u64() noexcept;
u128 random_u128() noexcept;

// Counts the forks this process came out of, as seen in the child: state that a
// child must not share with its parent is renewed when this changes.
uint64_t fork_generation() noexcept;

// random.getrandbits, looked up on first use and kept until forgotten.
PyObject* random_getrandbits_borrowed() noexcept;
// install() and uninstall() forget it, so that a program which replaced
// random.getrandbits (a seeded test double, say) has its replacement used
// from then on; between them it stays cached, since looking it up costs a
// Python attribute read per uuid8() call.
void forget_random_getrandbits() noexcept;

PyObject* py_reseed_rng(PyObject* module, PyObject* unused) noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// random.getrandbits as cached now (borrowed), or null.
PyObject* cached_random_getrandbits() noexcept;
// Makes the operating system's random source fail: > 0 with that error number,
// -1 with a non-positive one, -2 with an impossible byte count, 0 no fault.
extern int OS_RANDOM_FAULT;
// The ChaCha20 blocks that one call of the routine named (which must be
// available) computes, from `counter` on, for checking every block of the
// keystream against published vectors and a reference.
constexpr size_t CHACHA20_BLOCKS_PER_CALL = 8;
void chacha20_blocks(Routine kind, const uint8_t key[32], uint32_t counter, const uint8_t nonce[12],
                     uint8_t out[64 * CHACHA20_BLOCKS_PER_CALL]) noexcept;
// The routine the generator runs.
Routine chacha20_routine_in_use() noexcept;
// Where draws find the calling thread's generator, and where its thread-local
// storage is: the same, unless a thread or a fork child reads another's.
void generator_addresses(const void*& found, const void*& stored) noexcept;
}  // namespace testing
#endif

}  // namespace korvane
