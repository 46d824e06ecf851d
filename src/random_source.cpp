// The generator is ChaCha20 keyed from getrandom(), producing 16 blocks at a
// time. The first 32 bytes of every batch become the next key (fast key
// erasure), and bytes are wiped from the buffer as they are handed out, so the
// state left in memory cannot be run backwards to values already issued.
#include "random_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvane {

#ifdef KORVANE_TESTING
int testing::OS_RANDOM_FAULT = 0;
#endif

namespace {

constexpr size_t BATCH_BLOCKS = 16;
constexpr size_t KEY_BYTES = 32;
constexpr size_t BUFFER_BYTES = BATCH_BLOCKS * 64 - KEY_BYTES;

// --- the operating system's random source ----------------------------------

enum class Source : int { undecided, getrandom, device };

// The system call itself rather than glibc's getrandom() and explicit_bzero(),
// which glibc has from 2.25 only: a wheel is built against 2.17, the oldest
// glibc it promises to run on.
ssize_t getrandom_call(void* to, size_t count) noexcept {
    return syscall(SYS_getrandom, to, count, 0);
}

// A memset the compiler cannot drop for writing memory that is not read again:
// the barrier tells it the memory may yet be read.
void wipe(void* memory, size_t size) noexcept {
    std::memset(memory, 0, size);
    __asm__ __volatile__("" : : "r"(memory) : "memory");
}

// The operating system's source, and what korvane set up for every thread's
// generator: made once, by the first import or at the first read, and kept
// for the process. Read and written under the interpreter lock, as every
// generator is keyed by a call from Python.
struct Process {
    Source source = Source::undecided;
    int device_fd = -1;  // /dev/urandom, once the source is the device
    // Wipes a generator when its thread ends. A thread-specific value rather
    // than a destructor of the thread_local: that destructor is registered
    // through the C++ runtime, which korvane does not load (it would cost
    // every import the loading of libstdc++).
    pthread_key_t wipe_at_thread_exit{};
    bool prepared = false;
};

Process PROCESS;

// What uuid8() draws its defaults from: random.getrandbits as found at its
// first use since install() or uninstall(), owned.
struct Installed {
    PyObject* getrandbits = nullptr;
};

Installed INSTALLED;

struct OsRandomError {
    enum class Kind { none, error_number, non_positive_error_number, unexpected };
    Kind kind = Kind::none;
    int number = 0;
};

OsRandomError from_errno() noexcept {
    int number = errno;
    if (number > 0) {
        return {OsRandomError::Kind::error_number, number};
    }
    return {OsRandomError::Kind::non_positive_error_number, number};
}

// Whether one read's `result` is a plausible count for `wanted` bytes (or -1,
// an error for errno to tell); anything else is reported as unexpected.
bool checked_progress(ssize_t result, size_t wanted, OsRandomError& error) noexcept {
    if (result == 0 || result < -1 || static_cast<size_t>(result) > wanted) {
        error = {OsRandomError::Kind::unexpected, 0};
        return false;
    }
    return true;
}

// /dev/urandom gives output before the kernel pool is initialised; /dev/random
// turning readable says that it is.
// Fills `out` through `read`, a call that behaves like read(2): retried when
// a signal interrupts it, continued after a short count, stopped at an error.
template <typename Read>
OsRandomError fill_all(uint8_t* out, size_t size, Read read) noexcept {
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = read(out + filled, size - filled);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        OsRandomError error;
        if (!checked_progress(got, size - filled, error)) {
            return error;
        }
        if (got == -1) {
            return from_errno();
        }
        filled += static_cast<size_t>(got);
    }
    return {};
}

OsRandomError open_device() noexcept {
    int random_fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (random_fd < 0) {
        return from_errno();
    }
    pollfd waiting{random_fd, POLLIN, 0};
    int polled;
    do {
        polled = poll(&waiting, 1, -1);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) {
        OsRandomError error = from_errno();
        close(random_fd);
        return error;
    }
    close(random_fd);
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return from_errno();
    }
    PROCESS.device_fd = fd;
    return {};
}

OsRandomError read_device(uint8_t* out, size_t size) noexcept {
    if (PROCESS.device_fd < 0) {
        OsRandomError error = open_device();
        if (error.kind != OsRandomError::Kind::none) {
            return error;
        }
    }
    int fd = PROCESS.device_fd;
    return fill_all(out, size, [fd](uint8_t* to, size_t count) { return read(fd, to, count); });
}

OsRandomError read_os_random(uint8_t* out, size_t size) noexcept {
#ifdef KORVANE_TESTING
    if (testing::OS_RANDOM_FAULT > 0) {
        return {OsRandomError::Kind::error_number, testing::OS_RANDOM_FAULT};
    }
    if (testing::OS_RANDOM_FAULT == -1) {
        return {OsRandomError::Kind::non_positive_error_number, 0};
    }
    if (testing::OS_RANDOM_FAULT == -2) {
        return {OsRandomError::Kind::unexpected, 0};
    }
#endif
    if (PROCESS.source != Source::device) {
        bool filled_any = false;
        bool unavailable = false;
        OsRandomError error = fill_all(out, size, [&](uint8_t* to, size_t count) {
            ssize_t got = getrandom_call(to, count);
            unavailable = got == -1 && !filled_any && (errno == ENOSYS || errno == EPERM);
            filled_any = filled_any || got > 0;
            return got;
        });
        if (unavailable) {
            // Kernels or sandboxes without the system call: fall back to the
            // device for the rest of the process.
            PROCESS.source = Source::device;
            return read_device(out, size);
        }
        if (error.kind != OsRandomError::Kind::none) {
            return error;
        }
        PROCESS.source = Source::getrandom;
        return {};
    }
    return read_device(out, size);
}

// What strerror_r gave: glibc's returns the message (perhaps not the buffer),
// musl's, the POSIX one, fills the buffer and returns 0. Each C library uses
// one of the two.
[[maybe_unused]] const char* strerror_message(const char* message, const char*) noexcept {
    return message;
}

[[maybe_unused]] const char* strerror_message(int failed, const char* buffer) noexcept {
    return failed == 0 ? buffer : "Unknown error";
}

// The message of the OSError that reports a failure, written into `text`.
void describe(const OsRandomError& error, char* text, size_t size) noexcept {
    switch (error.kind) {
        case OsRandomError::Kind::error_number: {
            char reason[256];
            const char* message =
                strerror_message(strerror_r(error.number, reason, sizeof reason), reason);
            std::snprintf(text, size, "%s (os error %d)", message, error.number);
            return;
        }
        case OsRandomError::Kind::non_positive_error_number:
            std::snprintf(text, size, "errno: did not return a positive value");
            return;
        default:
            std::snprintf(text, size, "unexpected situation");
            return;
    }
}

// --- ChaCha20 ------------------------------------------------------------------

uint32_t load_le32(const uint8_t* bytes) noexcept {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

constexpr int LANES = 8;

// Eight consecutive blocks computed side by side: each state word of the
// eight blocks is one vector of eight lanes, which the compiler maps onto the
// machine's vector registers: two 128-bit ones on any x86-64 or arm64, one
// 256-bit one where the processor has AVX2 (the routine chosen when the module
// initialises).
typedef uint32_t Lanes __attribute__((vector_size(32)));
typedef uint8_t LaneBytes __attribute__((vector_size(32)));

// A lane's four bytes are its word's little-endian bytes, which the stores
// below write as they are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the keystream is stored as lanes");

// Rotations by 16 and 8 bits move whole bytes: one byte shuffle where the
// processor has one for any pattern (AVX2's vpshufb); two shifts and an or
// elsewhere, where SSE2 has no such shuffle. The word is passed by reference,
// as a 256-bit vector passed by value would change the calling convention
// between the routines.
template <bool BYTE_SHUFFLES, int BITS>
[[gnu::always_inline]] inline void rotate_left(Lanes& word) noexcept {
    if constexpr (BYTE_SHUFFLES && BITS == 16) {
        word = reinterpret_cast<Lanes>(__builtin_shufflevector(
            reinterpret_cast<LaneBytes>(word), reinterpret_cast<LaneBytes>(word), 2, 3, 0, 1, 6, 7,
            4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30,
            31, 28, 29));
    } else if constexpr (BYTE_SHUFFLES && BITS == 8) {
        word = reinterpret_cast<Lanes>(__builtin_shufflevector(
            reinterpret_cast<LaneBytes>(word), reinterpret_cast<LaneBytes>(word), 3, 0, 1, 2, 7, 4,
            5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 19, 16, 17, 18, 23, 20, 21, 22, 27, 24, 25, 26, 31,
            28, 29, 30));
    } else {
        word = (word << BITS) | (word >> (32 - BITS));
    }
}

// A macro rather than a function, for the same reason.
#define KORVANE_QUARTER_ROUND(a, b, c, d)   \
    do {                                    \
        a += b;                             \
        d ^= a;                             \
        rotate_left<WIDE_REGISTERS, 16>(d); \
        c += d;                             \
        b ^= c;                             \
        rotate_left<WIDE_REGISTERS, 12>(b); \
        a += b;                             \
        d ^= a;                             \
        rotate_left<WIDE_REGISTERS, 8>(d);  \
        c += d;                             \
        b ^= c;                             \
        rotate_left<WIDE_REGISTERS, 7>(b);  \
    } while (false)

// Four state words of four blocks, one vector of four lanes per word, turned
// into one vector per block, its four words in order, each stored with one
// 16-byte move at `out` + 64 * block.
typedef uint32_t QuarterLanes __attribute__((vector_size(16)));

[[gnu::always_inline]] inline void store_transposed(const QuarterLanes word[4],
                                                    uint8_t* out) noexcept {
    QuarterLanes blocks_01_words_01 = __builtin_shufflevector(word[0], word[1], 0, 4, 1, 5);
    QuarterLanes blocks_23_words_01 = __builtin_shufflevector(word[0], word[1], 2, 6, 3, 7);
    QuarterLanes blocks_01_words_23 = __builtin_shufflevector(word[2], word[3], 0, 4, 1, 5);
    QuarterLanes blocks_23_words_23 = __builtin_shufflevector(word[2], word[3], 2, 6, 3, 7);
    QuarterLanes block[4] = {
        __builtin_shufflevector(blocks_01_words_01, blocks_01_words_23, 0, 1, 4, 5),
        __builtin_shufflevector(blocks_01_words_01, blocks_01_words_23, 2, 3, 6, 7),
        __builtin_shufflevector(blocks_23_words_01, blocks_23_words_23, 0, 1, 4, 5),
        __builtin_shufflevector(blocks_23_words_01, blocks_23_words_23, 2, 3, 6, 7),
    };
    for (int i = 0; i < 4; ++i) {
        std::memcpy(out + 64 * i, &block[i], sizeof block[i]);
    }
}

// The same for eight words of eight blocks, each block's eight words stored
// with one 32-byte move. The shuffles keep to 128-bit halves until the last
// step, which is AVX2's way (vpunpck*, then vperm2i128). Where no AVX2
// routine is compiled (aarch64) nothing calls it.
[[maybe_unused, gnu::always_inline]] inline void store_transposed(const Lanes word[8],
                                                                  uint8_t* out) noexcept {
    Lanes pairs[8];
    for (int i = 0; i < 8; i += 2) {
        // words i, i+1 of blocks 0, 1 | 4, 5, and of blocks 2, 3 | 6, 7
        pairs[i] = __builtin_shufflevector(word[i], word[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        pairs[i + 1] = __builtin_shufflevector(word[i], word[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    Lanes quads[8];
    for (int i = 0; i < 8; i += 4) {
        for (int half = 0; half < 2; ++half) {
            // words i..i+3 of blocks 2 * half | 2 * half + 4, and of the next ones
            Lanes low = pairs[i + half];
            Lanes high = pairs[i + 2 + half];
            quads[i + 2 * half] = __builtin_shufflevector(low, high, 0, 1, 8, 9, 4, 5, 12, 13);
            quads[i + 2 * half + 1] =
                __builtin_shufflevector(low, high, 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
    for (int block = 0; block < 4; ++block) {
        Lanes first =
            __builtin_shufflevector(quads[block], quads[4 + block], 0, 1, 2, 3, 8, 9, 10, 11);
        Lanes second =
            __builtin_shufflevector(quads[block], quads[4 + block], 4, 5, 6, 7, 12, 13, 14, 15);
        std::memcpy(out + 64 * block, &first, sizeof first);
        std::memcpy(out + 64 * (block + 4), &second, sizeof second);
    }
}

// Inlined into each routine below, so that each is compiled for its processor.
template <bool WIDE_REGISTERS>
[[gnu::always_inline]] inline void compute_chacha20_blocks(const uint32_t key[8], uint32_t counter,
                                                           const uint32_t nonce[3],
                                                           uint8_t out[64 * LANES]) noexcept {
    static constexpr uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    Lanes input[16];
    for (int i = 0; i < 4; ++i) {
        input[i] = Lanes{} + SIGMA[i];
    }
    for (int i = 0; i < 8; ++i) {
        input[4 + i] = Lanes{} + key[i];
    }
    input[12] = Lanes{0, 1, 2, 3, 4, 5, 6, 7} + counter;
    for (int i = 0; i < 3; ++i) {
        input[13 + i] = Lanes{} + nonce[i];
    }
    Lanes x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = input[i];
    }
    for (int round = 0; round < 10; ++round) {
        KORVANE_QUARTER_ROUND(x[0], x[4], x[8], x[12]);
        KORVANE_QUARTER_ROUND(x[1], x[5], x[9], x[13]);
        KORVANE_QUARTER_ROUND(x[2], x[6], x[10], x[14]);
        KORVANE_QUARTER_ROUND(x[3], x[7], x[11], x[15]);
        KORVANE_QUARTER_ROUND(x[0], x[5], x[10], x[15]);
        KORVANE_QUARTER_ROUND(x[1], x[6], x[11], x[12]);
        KORVANE_QUARTER_ROUND(x[2], x[7], x[8], x[13]);
        KORVANE_QUARTER_ROUND(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) {
        x[i] += input[i];
    }
    if constexpr (WIDE_REGISTERS) {
        store_transposed(x, out);
        store_transposed(x + 8, out + 32);
    } else {
        // A vector of eight lanes is two registers here, each of four blocks,
        // which are transposed on their own: eight 256-bit shuffles would be
        // taken apart lane by lane.
        for (int half = 0; half < 2; ++half) {
            for (int group = 0; group < 4; ++group) {
                QuarterLanes quarter[4];
                for (int i = 0; i < 4; ++i) {
                    quarter[i] = half == 0 ? __builtin_shufflevector(x[4 * group + i],
                                                                     x[4 * group + i], 0, 1, 2, 3)
                                           : __builtin_shufflevector(x[4 * group + i],
                                                                     x[4 * group + i], 4, 5, 6, 7);
                }
                store_transposed(quarter, out + 256 * half + 16 * group);
            }
        }
    }
    wipe(x, sizeof x);
    wipe(input, sizeof input);
}

void chacha20_blocks_portable(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3],
                              uint8_t out[64 * LANES]) noexcept {
    compute_chacha20_blocks<false>(key, counter, nonce, out);
}

#ifdef KORVANE_AVX2_ROUTINES
__attribute__((target("avx2"))) void chacha20_blocks_avx2(const uint32_t key[8], uint32_t counter,
                                                          const uint32_t nonce[3],
                                                          uint8_t out[64 * LANES]) noexcept {
    compute_chacha20_blocks<true>(key, counter, nonce, out);
}
#endif

// Chosen for this processor by prepare_random_source().
Dispatch<chacha20_blocks_portable, KORVANE_AVX2_ROUTINE(chacha20_blocks_avx2)> CHACHA20_BLOCKS;

void chacha20_blocks(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3],
                     uint8_t out[64 * LANES]) noexcept {
    CHACHA20_BLOCKS.chosen(key, counter, nonce, out);
}

#undef KORVANE_QUARTER_ROUND

// --- the thread generator -------------------------------------------------------

// Bumped in the child after every fork(): a generator that sees another value
// than the one it was keyed under was copied from the parent and rekeys itself,
// whether or not install() registered korvane's fork hook.
//
// The one piece of korvane's state that a thread without the interpreter lock
// writes, hence atomic: the fork handler runs in the thread that forked, which
// holds the lock inside os.fork() but need not in a bare fork() from C. In the
// child that thread is the only one, and every thread started later is
// ordered after it by its creation, so relaxed accesses suffice; they cost
// what plain ones do.
std::atomic<uint64_t> FORK_GENERATION{0};

// GCOVR_EXCL_START: runs only in fork children, which the tests end with
// os._exit(), so that they write no counts.
void note_fork_in_child() noexcept {
    FORK_GENERATION.fetch_add(1, std::memory_order_relaxed);
}
// GCOVR_EXCL_STOP

void wipe_generator(void* generator) noexcept;

struct ThreadGenerator {
    uint32_t key[8] = {};
    size_t position = BUFFER_BYTES;  // BUFFER_BYTES: nothing buffered
    uint64_t fork_generation = 0;
    bool keyed = false;
    alignas(64) uint8_t buffer[BUFFER_BYTES] = {};

    void discard_buffer() noexcept {
        wipe(buffer, sizeof buffer);
        position = BUFFER_BYTES;
    }

    OsRandomError rekey() noexcept {
        uint8_t fresh[KEY_BYTES];
        OsRandomError error = read_os_random(fresh, sizeof fresh);
        if (error.kind == OsRandomError::Kind::none) {
            for (int i = 0; i < 8; ++i) {
                key[i] = load_le32(fresh + 4 * i);
            }
            if (!keyed) {
                pthread_setspecific(PROCESS.wipe_at_thread_exit, this);
            }
            keyed = true;
            fork_generation = FORK_GENERATION.load(std::memory_order_relaxed);
        }
        wipe(fresh, sizeof fresh);
        return error;
    }

    void refill() noexcept {
        alignas(64) uint8_t batch[BATCH_BLOCKS * 64];
        static constexpr uint32_t NONCE[3] = {0, 0, 0};
        for (size_t block = 0; block < BATCH_BLOCKS; block += LANES) {
            chacha20_blocks(key, static_cast<uint32_t>(block), NONCE, batch + 64 * block);
        }
        for (int i = 0; i < 8; ++i) {
            key[i] = load_le32(batch + 4 * i);
        }
        std::memcpy(buffer, batch + KEY_BYTES, BUFFER_BYTES);
        wipe(batch, sizeof batch);
        position = 0;
    }

    [[gnu::cold]] void prepare() noexcept {
        if (!keyed || fork_generation != FORK_GENERATION.load(std::memory_order_relaxed)) {
            discard_buffer();
            OsRandomError error = rekey();
            if (error.kind != OsRandomError::Kind::none) {
                // GCOVR_EXCL_START: ends the process, which then writes no
                // counts (test_failing_source_when_keying_ends_the_process).
                char reason[320];
                describe(error, reason, sizeof reason);
                std::fprintf(stderr, "korvane: cannot key the random number generator: %s\n",
                             reason);
                Py_FatalError("korvane: the operating system's random source failed");
                // GCOVR_EXCL_STOP
            }
        }
    }

    // Inlined into each caller, whose constant size makes the common case, a
    // buffer with bytes enough, a few moves.
    [[gnu::always_inline]] void fill(uint8_t* out, size_t size) noexcept {
        if (keyed && fork_generation == FORK_GENERATION.load(std::memory_order_relaxed) &&
            size <= BUFFER_BYTES - position) [[likely]] {
            std::memcpy(out, buffer + position, size);
            std::memset(buffer + position, 0, size);
            position += size;
            return;
        }
        fill_slowly(out, size);
    }

    [[gnu::noinline]] void fill_slowly(uint8_t* out, size_t size) noexcept {
        if (!keyed || fork_generation != FORK_GENERATION.load(std::memory_order_relaxed)) {
            prepare();
        }
        while (size > 0) {
            if (position == BUFFER_BYTES) {
                refill();
            }
            size_t take = std::min(size, BUFFER_BYTES - position);
            std::memcpy(out, buffer + position, take);
            std::memset(buffer + position, 0, take);
            position += take;
            out += take;
            size -= take;
        }
    }
};

thread_local ThreadGenerator GENERATOR;

// GENERATOR is dynamic thread-local storage, which korvane, a shared object
// opened with dlopen(), reaches through __tls_get_addr(). Initial-exec storage
// would save that call, but any of it in an object makes glibc put the
// object's whole thread-local block (GENERATOR's 1,096 bytes) in the surplus
// of the static block every thread has, about as much as glibc leaves to all
// the objects opened later: a library opened after korvane that needs static
// storage (libgomp does) would then fail to load, and on aarch64 korvane's
// own import failed. musl refuses such storage in an opened object outright.
[[gnu::always_inline]] inline ThreadGenerator& this_thread_generator() noexcept {
    return GENERATOR;
}

void wipe_generator(void* generator) noexcept {
    wipe(generator, sizeof(ThreadGenerator));
}

}  // namespace

int prepare_random_source() noexcept {
    // Once per process: the module may be initialised again after it was
    // dropped from sys.modules, and neither registration can be taken back.
    if (PROCESS.prepared) {
        return 0;
    }
    CHACHA20_BLOCKS.choose(processor_has_avx2());
    int error = pthread_key_create(&PROCESS.wipe_at_thread_exit, wipe_generator);
    if (error == 0) {
        error = pthread_atfork(nullptr, nullptr, note_fork_in_child);
    }
    if (error != 0) {
        // GCOVR_EXCL_START: both fail only when the process is out of keys or
        // memory before korvane's first import.
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
        // GCOVR_EXCL_STOP
    }
    PROCESS.prepared = true;
    return 0;
}

void random_fill(void* destination, size_t size) noexcept {
    this_thread_generator().fill(static_cast<uint8_t*>(destination), size);
}

uint32_t random_u32() noexcept {
    uint32_t value;
    this_thread_generator().fill(reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value;
}

uint64_t random_u64() noexcept {
    uint64_t value;
    this_thread_generator().fill(reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value;
}

u128 random_u128() noexcept {
    u128 value;
    this_thread_generator().fill(reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value;
}

uint64_t fork_generation() noexcept {
    return FORK_GENERATION.load(std::memory_order_relaxed);
}

void forget_random_getrandbits() noexcept {
    replace_global(INSTALLED.getrandbits, nullptr);
}

PyObject* random_getrandbits_borrowed() noexcept {
    if (INSTALLED.getrandbits != nullptr) {
        return INSTALLED.getrandbits;
    }
    Ref random_module = Ref::steal(PyImport_ImportModule("random"));
    if (!random_module) {
        return nullptr;
    }
    PyObject* getrandbits = PyObject_GetAttrString(random_module.get(), "getrandbits");
    if (getrandbits == nullptr) {
        return nullptr;
    }
    replace_global(INSTALLED.getrandbits, getrandbits);
    return getrandbits;
}

PyObject* py_reseed_rng(PyObject*, PyObject*) noexcept {
    ThreadGenerator& generator = this_thread_generator();
    generator.discard_buffer();
    OsRandomError error = generator.rekey();
    if (error.kind != OsRandomError::Kind::none) {
        char message[320];
        describe(error, message, sizeof message);
        PyErr_SetString(PyExc_OSError, message);
        return nullptr;
    }
    Py_RETURN_NONE;
}

#ifdef KORVANE_TESTING
PyObject* testing::cached_random_getrandbits() noexcept {
    return INSTALLED.getrandbits;
}

static_assert(testing::CHACHA20_BLOCKS_PER_CALL == LANES);

void testing::chacha20_blocks(Routine kind, const uint8_t key[32], uint32_t counter,
                              const uint8_t nonce[12], uint8_t out[64 * LANES]) noexcept {
    uint32_t key_words[8];
    uint32_t nonce_words[3];
    for (int i = 0; i < 8; ++i) {
        key_words[i] = load_le32(key + 4 * i);
    }
    for (int i = 0; i < 3; ++i) {
        nonce_words[i] = load_le32(nonce + 4 * i);
    }
    CHACHA20_BLOCKS.of_kind(kind)(key_words, counter, nonce_words, out);
}

Routine testing::chacha20_routine_in_use() noexcept {
    return CHACHA20_BLOCKS.in_use();
}

void testing::generator_addresses(const void*& found, const void*& stored) noexcept {
    found = &this_thread_generator();
    stored = &GENERATOR;
}
#endif

}  // namespace korvane
