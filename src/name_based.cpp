#include "name_based.hpp"

#include "instance.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvane {
namespace {

// korvane carries its own MD5 and SHA-1: it has no dependency to take them from, the
// interpreter's hashlib would cost a Python call and a digest object per UUID, and a
// digest of a namespace and a name fits in a few hundred bytes of stack.

constexpr size_t BLOCK_SIZE = 64;
constexpr size_t LENGTH_FIELD_SIZE = 8;

// A compression function: runs `count` consecutive 64-byte blocks into the state.
using Compress = void (*)(uint32_t* state, const uint8_t* blocks, size_t count) noexcept;

enum class ByteOrder { little, big };

uint32_t load_word(const uint8_t* bytes, ByteOrder order) noexcept {
    if (order == ByteOrder::big) {
        return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
               uint32_t{bytes[3]};
    }
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

// MD5, RFC 1321: words and the length field are read and written least significant
// byte first.
struct Md5 {
    static constexpr ByteOrder ORDER = ByteOrder::little;
    using State = std::array<uint32_t, 4>;
    static constexpr State INITIAL_STATE = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

    // floor(abs(sin(i + 1)) * 2**32), as RFC 1321 tabulates it.
    static constexpr uint32_t SINES[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391,
    };
    // The rotation of each step: four per round, repeating within the round.
    static constexpr int SHIFTS[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

    static void compress_block(uint32_t* state, const uint8_t* block) noexcept {
        uint32_t words[16];
        for (int i = 0; i < 16; ++i) {
            words[i] = load_word(block + 4 * i, ORDER);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        auto step = [&](int i, uint32_t mixed, uint32_t word) {
            uint32_t sum = a + mixed + word + SINES[i];
            a = d;
            d = c;
            c = b;
            b += std::rotl(sum, SHIFTS[i / 16][i % 4]);
        };
        // One loop per round with its own mixing function and word order, rather
        // than one loop choosing among them at every step. Each is unrolled, so
        // that every rotation, constant and word index is fixed: clang, which
        // builds the wheels, otherwise keeps the loops and looks them up at
        // every step (three times the instructions on aarch64).
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            step(i, (b & c) | (~b & d), words[i]);
        }
#pragma GCC unroll 16
        for (int i = 16; i < 32; ++i) {
            step(i, (d & b) | (~d & c), words[(5 * i + 1) % 16]);
        }
#pragma GCC unroll 16
        for (int i = 32; i < 48; ++i) {
            step(i, b ^ c ^ d, words[(3 * i + 5) % 16]);
        }
#pragma GCC unroll 16
        for (int i = 48; i < 64; ++i) {
            step(i, c ^ (b | ~d), words[(7 * i) % 16]);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
};

// SHA-1, FIPS 180-4: words and the length field are read and written most
// significant byte first.
struct Sha1 {
    static constexpr ByteOrder ORDER = ByteOrder::big;
    using State = std::array<uint32_t, 5>;
    static constexpr State INITIAL_STATE = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                            0xc3d2e1f0};

    static void compress_block(uint32_t* state, const uint8_t* block) noexcept {
        // The message schedule is kept as its last 16 words, each word extended in
        // place when the rounds reach it, rather than expanded to all 80 first.
        uint32_t words[16];
        for (int i = 0; i < 16; ++i) {
            words[i] = load_word(block + 4 * i, ORDER);
        }
        auto word = [&words](int i) {
            if (i >= 16) {
                words[i % 16] = std::rotl(words[(i - 3) % 16] ^ words[(i - 8) % 16] ^
                                              words[(i - 14) % 16] ^ words[i % 16],
                                          1);
            }
            return words[i % 16];
        };
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        auto step = [&](uint32_t mixed, uint32_t constant, uint32_t next_word) {
            uint32_t next = std::rotl(a, 5) + mixed + e + constant + next_word;
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = next;
        };
        // Unrolled, the schedule indices become constants and the five variables
        // are renamed rather than moved at each step.
#pragma GCC unroll 20
        for (int i = 0; i < 20; ++i) {
            step((b & c) | (~b & d), 0x5a827999, word(i));
        }
#pragma GCC unroll 20
        for (int i = 20; i < 40; ++i) {
            step(b ^ c ^ d, 0x6ed9eba1, word(i));
        }
#pragma GCC unroll 20
        for (int i = 40; i < 60; ++i) {
            step((b & c) | (b & d) | (c & d), 0x8f1bbcdc, word(i));
        }
#pragma GCC unroll 20
        for (int i = 60; i < 80; ++i) {
            step(b ^ c ^ d, 0xca62c1d6, word(i));
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
};

template <typename Algorithm>
void compress_portable(uint32_t* state, const uint8_t* blocks, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        Algorithm::compress_block(state, blocks + i * BLOCK_SIZE);
    }
}

#ifdef KORVANE_SHA_NI_ROUTINES
// Four rounds of SHA-1 with the SHA extensions, the GROUP-th four of the eighty.
// `abcd` holds a, b, c, d from the highest lane down; `e` the e to add in, its
// value in the highest lane; words[GROUP % 4] the schedule's words 4 * GROUP to
// 4 * GROUP + 3, the first in the highest lane. Leaves in `e` what the next
// group adds, and extends the schedule three groups ahead: sha1msg1, the xor and
// sha1msg2 each do part of the recurrence of the words 4 * GROUP + 4 onwards.
template <int GROUP>
[[gnu::always_inline]] KORVANE_SHA_NI_TARGET inline void sha1_four_rounds(__m128i& abcd, __m128i& e,
                                                                          __m128i* words) noexcept {
    const __m128i before = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, GROUP / 5);
    if constexpr (GROUP >= 1 && GROUP <= 16) {
        words[(GROUP + 3) % 4] = _mm_sha1msg1_epu32(words[(GROUP + 3) % 4], words[GROUP % 4]);
    }
    if constexpr (GROUP >= 2 && GROUP <= 17) {
        words[(GROUP + 2) % 4] = _mm_xor_si128(words[(GROUP + 2) % 4], words[GROUP % 4]);
    }
    if constexpr (GROUP >= 3 && GROUP <= 18) {
        words[(GROUP + 1) % 4] = _mm_sha1msg2_epu32(words[(GROUP + 1) % 4], words[GROUP % 4]);
    }
    // The next group's e is this group's a, rotated, plus its words; after the
    // last group, the a that the state's e is made from.
    if constexpr (GROUP < 19) {
        e = _mm_sha1nexte_epu32(before, words[(GROUP + 1) % 4]);
    } else {
        e = before;
    }
}

template <int... GROUPS>
[[gnu::always_inline]] KORVANE_SHA_NI_TARGET inline void sha1_eighty_rounds(
    __m128i& abcd, __m128i& e, __m128i* words, std::integer_sequence<int, GROUPS...>) noexcept {
    (sha1_four_rounds<GROUPS>(abcd, e, words), ...);
}

KORVANE_SHA_NI_TARGET void sha1_compress_sha_ni(uint32_t* state, const uint8_t* blocks,
                                                size_t count) noexcept {
    // Reverses a block's 16 bytes: its big-endian words land in the lanes from
    // the highest down, as the extensions take them.
    const __m128i word_order = _mm_set_epi64x(0x0001020304050607, 0x08090a0b0c0d0e0f);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    __m128i e_lane = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* block = blocks + i * BLOCK_SIZE;
        __m128i words[4];
        for (int j = 0; j < 4; ++j) {
            words[j] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * j)), word_order);
        }
        const __m128i abcd_before = abcd;
        const __m128i e_before = e_lane;
        __m128i e = _mm_add_epi32(e_lane, words[0]);
        sha1_eighty_rounds(abcd, e, words, std::make_integer_sequence<int, 20>{});
        abcd = _mm_add_epi32(abcd, abcd_before);
        e_lane = _mm_sha1nexte_epu32(e, e_before);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e_lane, 3));
}
#endif

#ifdef KORVANE_ARM_SHA1_ROUTINES
// Four rounds of SHA-1 with aarch64's SHA-1 instructions, the GROUP-th four of
// the eighty. `abcd` holds a, b, c, d from the lowest lane up; `e` the e to add
// in; words[GROUP % 4] the schedule's words 4 * GROUP to 4 * GROUP + 3, the
// first in the lowest lane. Leaves in `e` what the next group adds, and turns
// words[GROUP % 4] into the words four groups ahead, while the three groups
// between still read the others.
template <int GROUP>
[[gnu::always_inline]] KORVANE_ARM_SHA1_TARGET inline void sha1_four_rounds_arm(
    uint32x4_t& abcd, uint32_t& e, uint32x4_t* words) noexcept {
    constexpr uint32_t CONSTANTS[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
    const uint32x4_t with_constant = vaddq_u32(words[GROUP % 4], vdupq_n_u32(CONSTANTS[GROUP / 5]));
    // Four rounds on, the e is the a they started from, rotated as b is.
    const uint32_t next_e = vsha1h_u32(vgetq_lane_u32(abcd, 0));
    if constexpr (GROUP < 5) {
        abcd = vsha1cq_u32(abcd, e, with_constant);
    } else if constexpr (GROUP >= 10 && GROUP < 15) {
        abcd = vsha1mq_u32(abcd, e, with_constant);
    } else {
        abcd = vsha1pq_u32(abcd, e, with_constant);
    }
    e = next_e;
    if constexpr (GROUP < 16) {
        words[GROUP % 4] = vsha1su1q_u32(
            vsha1su0q_u32(words[GROUP % 4], words[(GROUP + 1) % 4], words[(GROUP + 2) % 4]),
            words[(GROUP + 3) % 4]);
    }
}

template <int... GROUPS>
[[gnu::always_inline]] KORVANE_ARM_SHA1_TARGET inline void sha1_eighty_rounds_arm(
    uint32x4_t& abcd, uint32_t& e, uint32x4_t* words,
    std::integer_sequence<int, GROUPS...>) noexcept {
    (sha1_four_rounds_arm<GROUPS>(abcd, e, words), ...);
}

KORVANE_ARM_SHA1_TARGET void sha1_compress_arm_sha1(uint32_t* state, const uint8_t* blocks,
                                                    size_t count) noexcept {
    uint32x4_t abcd = vld1q_u32(state);
    uint32_t e = state[4];
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* block = blocks + i * BLOCK_SIZE;
        uint32x4_t words[4];
        for (int j = 0; j < 4; ++j) {
            // The block's words are big-endian; the lanes take them in the
            // processor's order.
            words[j] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(block + 16 * j)));
        }
        const uint32x4_t abcd_before = abcd;
        const uint32_t e_before = e;
        sha1_eighty_rounds_arm(abcd, e, words, std::make_integer_sequence<int, 20>{});
        abcd = vaddq_u32(abcd, abcd_before);
        e += e_before;
    }
    vst1q_u32(state, abcd);
    state[4] = e;
}
#endif

Dispatch<compress_portable<Sha1>,
         KORVANE_SHA1_ROUTINE(sha1_compress_sha_ni, sha1_compress_arm_sha1), SHA1_ROUTINES>
    SHA1_COMPRESS;

// Writes the length field: the message length in bits, in the algorithm's byte
// order, as one store (bytes stored one by one at a position known only at run
// time stay eight stores).
template <typename Algorithm>
void store_length(uint64_t byte_length, uint8_t* field) noexcept {
    uint64_t bits = byte_length * 8;
    if constexpr ((Algorithm::ORDER == ByteOrder::big) !=
                  (std::endian::native == std::endian::big)) {
        bits = __builtin_bswap64(bits);
    }
    std::memcpy(field, &bits, sizeof bits);
}

// The framing MD5 and SHA-1 share: the message goes through in 64-byte blocks and
// ends with a 1 bit, zeros, and the message length in bits in the last 8 bytes.
// This ends a message whose last `used` bytes start `blocks`, the rest of its two
// blocks zero, with room in them for the framing: the length field goes in the
// first block if it has room, else in the second.
template <typename Algorithm>
void end_message(typename Algorithm::State& state, uint8_t* blocks, size_t used, uint64_t length,
                 Compress compress) noexcept {
    blocks[used] = 0x80;
    size_t count = used < BLOCK_SIZE - LENGTH_FIELD_SIZE ? 1 : 2;
    store_length<Algorithm>(length, blocks + count * BLOCK_SIZE - LENGTH_FIELD_SIZE);
    compress(state.data(), blocks, count);
}

// The longest name whose message, the namespace before it and the framing
// after, ends within two blocks.
constexpr size_t SHORT_NAME_MAX = 2 * BLOCK_SIZE - UUID_BYTES - 1 - LENGTH_FIELD_SIZE;

// Copies up to SHORT_NAME_MAX bytes in a few moves of 16, 8, 4 or 1 bytes, the
// last of each size overlapping the one before, as the C library's memcpy does:
// knowing the size bounded, GCC would expand std::memcpy inline as a loop of
// single bytes instead, six instructions a byte.
void copy_short(uint8_t* to, const uint8_t* from, size_t size) noexcept {
    if (size >= 16) {
        for (size_t at = 0; at + 16 < size; at += 16) {
            std::memcpy(to + at, from + at, 16);
        }
        std::memcpy(to + size - 16, from + size - 16, 16);
    } else if (size >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size != 0) {
        to[0] = from[0];
        to[size / 2] = from[size / 2];
        to[size - 1] = from[size - 1];
    }
}

// The digest of a namespace and a name of up to SHORT_NAME_MAX bytes, the
// common case: the one or two blocks are laid out directly, without the
// buffering of a message that arrives in pieces.
template <typename Algorithm>
typename Algorithm::State short_message_digest(u128 namespace_value, const void* name, size_t size,
                                               Compress compress) noexcept {
    alignas(16) uint8_t blocks[2 * BLOCK_SIZE] = {};
    store_big_endian(namespace_value, blocks);
    copy_short(blocks + UUID_BYTES, static_cast<const uint8_t*>(name), size);
    typename Algorithm::State state = Algorithm::INITIAL_STATE;
    end_message<Algorithm>(state, blocks, UUID_BYTES + size, UUID_BYTES + size, compress);
    return state;
}

// A message that arrives in pieces after the namespace: a long name, or one
// encoded a buffer at a time.
template <typename Algorithm>
class Digest {
public:
    Digest(u128 namespace_value, Compress compress) noexcept : compress_(compress) {
        store_big_endian(namespace_value, buffer_);
    }

    void update(const void* data, size_t size) noexcept {
        const auto* bytes = static_cast<const uint8_t*>(data);
        length_ += size;
        if (buffered_ != 0) {
            size_t taken = std::min(size, BLOCK_SIZE - buffered_);
            std::memcpy(buffer_ + buffered_, bytes, taken);
            buffered_ += taken;
            bytes += taken;
            size -= taken;
            if (buffered_ < BLOCK_SIZE) {
                return;
            }
            compress_(state_.data(), buffer_, 1);
            buffered_ = 0;
        }
        size_t whole = size / BLOCK_SIZE;
        if (whole != 0) {
            compress_(state_.data(), bytes, whole);
        }
        std::memcpy(buffer_, bytes + whole * BLOCK_SIZE, size % BLOCK_SIZE);
        buffered_ = size % BLOCK_SIZE;
    }

    typename Algorithm::State finish() noexcept {
        std::memset(buffer_ + buffered_, 0, sizeof buffer_ - buffered_);
        end_message<Algorithm>(state_, buffer_, buffered_, length_, compress_);
        return state_;
    }

private:
    Compress compress_;
    typename Algorithm::State state_ = Algorithm::INITIAL_STATE;
    // Two blocks, for the framing that may spill into a second.
    uint8_t buffer_[2 * BLOCK_SIZE];
    size_t buffered_ = UUID_BYTES;
    uint64_t length_ = UUID_BYTES;
};

// The first 16 bytes of a digest, read most significant byte first: all of MD5's,
// the leading 16 of SHA-1's 20.
template <typename Algorithm>
u128 leading_value(const typename Algorithm::State& state) noexcept {
    auto word = [&state](int i) -> uint64_t {
        return Algorithm::ORDER == ByteOrder::big ? state[i] : __builtin_bswap32(state[i]);
    };
    return u128{word(0) << 32 | word(1)} << 64 | (word(2) << 32 | word(3));
}

// Feeds the UTF-8 form of a non-ASCII str a stack buffer at a time, instead of
// asking the interpreter for it: that would allocate a UTF-8 copy and keep it in
// the string for the string's lifetime, and for a lone surrogate raise an error
// only to have it cleared. False for a lone surrogate, which UTF-8 cannot encode.
template <typename Algorithm>
bool update_with_utf8(Digest<Algorithm>& digest, PyObject* text) noexcept {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    uint8_t encoded[4 * BLOCK_SIZE];
    size_t used = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        // Room for the longest encoding, four bytes, before every character.
        if (used > sizeof encoded - 4) {
            digest.update(encoded, used);
            used = 0;
        }
        Py_UCS4 code = PyUnicode_READ(kind, data, i);
        if (code < 0x80) {
            encoded[used++] = static_cast<uint8_t>(code);
        } else if (code < 0x800) {
            encoded[used++] = static_cast<uint8_t>(0xc0 | code >> 6);
            encoded[used++] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            if (Py_UNICODE_IS_SURROGATE(code)) {
                return false;
            }
            encoded[used++] = static_cast<uint8_t>(0xe0 | code >> 12);
            encoded[used++] = static_cast<uint8_t>(0x80 | (code >> 6 & 0x3f));
            encoded[used++] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        } else {
            encoded[used++] = static_cast<uint8_t>(0xf0 | code >> 18);
            encoded[used++] = static_cast<uint8_t>(0x80 | (code >> 12 & 0x3f));
            encoded[used++] = static_cast<uint8_t>(0x80 | (code >> 6 & 0x3f));
            encoded[used++] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        }
    }
    digest.update(encoded, used);
    return true;
}

// The digest of the namespace's 16 bytes followed by the name as uuid3() and
// uuid5() hash it: a str (or subclass) as UTF-8, a bytes object (or subclass) as
// it is. Nothing for any other name, which the original accepts or refuses in
// its own way, and for a str that UTF-8 cannot encode.
template <typename Algorithm>
std::optional<typename Algorithm::State> digest_of_name(u128 namespace_value, PyObject* name,
                                                        Compress compress) noexcept {
    const void* bytes;
    size_t size;
    if (PyUnicode_Check(name)) {
        if (!PyUnicode_IS_ASCII(name)) {
            Digest<Algorithm> digest(namespace_value, compress);
            if (!update_with_utf8(digest, name)) {
                return std::nullopt;
            }
            return digest.finish();
        }
        // ASCII text is its own UTF-8 form, read in place.
        bytes = PyUnicode_DATA(name);
        size = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
    } else if (PyBytes_Check(name)) {
        bytes = PyBytes_AS_STRING(name);
        size = static_cast<size_t>(PyBytes_GET_SIZE(name));
    } else {
        return std::nullopt;
    }
    if (size <= SHORT_NAME_MAX) [[likely]] {
        return short_message_digest<Algorithm>(namespace_value, bytes, size, compress);
    }
    Digest<Algorithm> digest(namespace_value, compress);
    digest.update(bytes, size);
    return digest.finish();
}

// The value of uuidN(namespace, name) before its version is set, for a call with
// a UUID namespace and a str or bytes name; nothing for every other call, which
// is handed on. The namespace enters by its value, where that is what its bytes
// property gives.
template <typename Algorithm>
std::optional<u128> call_digest(PyObject* const* args, size_t nargsf, PyObject* kwnames,
                                Compress compress) noexcept {
    if (!plain_call(nargsf, kwnames, 2) || !reads_by_value(args[0])) {
        return std::nullopt;
    }
    std::optional<u128> namespace_value = read_uuid_int(args[0]);
    if (!namespace_value) {
        return std::nullopt;
    }
    std::optional<typename Algorithm::State> digest =
        digest_of_name<Algorithm>(*namespace_value, args[1], compress);
    if (!digest) {
        return std::nullopt;
    }
    return leading_value<Algorithm>(*digest);
}

PyObject* uuid3_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    std::optional<u128> digest;
    if (LOADED.uuid_class_rebound ||
        !(digest = call_digest<Md5>(args, nargsf, kwnames, compress_portable<Md5>))) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return new_instance(LOADED.uuid_type, with_version(*digest, 3), nullptr);
}

PyObject* uuid5_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    std::optional<u128> digest;
    if (LOADED.uuid_class_rebound ||
        !(digest = call_digest<Sha1>(args, nargsf, kwnames, SHA1_COMPRESS.chosen))) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return new_instance(LOADED.uuid_type, with_version(*digest, 5), nullptr);
}

constexpr Row ROWS[] = {
    {.name = "uuid3", .replacement = uuid3_vectorcall, .reach = Reach::module_function},
    {.name = "uuid5", .replacement = uuid5_vectorcall, .reach = Reach::module_function},
};

}  // namespace

constinit const std::span<const Row> NAME_BASED_ROWS = ROWS;

void choose_sha1_routine() noexcept {
    SHA1_COMPRESS.choose(routine_available(SHA1_ROUTINES));
}

#ifdef KORVANE_TESTING
PyObject* testing::name_digest(int version, u128 namespace_value, PyObject* name,
                               Routine kind) noexcept {
    auto digest_bytes = [](const auto& state, ByteOrder order) {
        uint8_t bytes[4 * std::tuple_size_v<std::decay_t<decltype(state)>>];
        for (size_t i = 0; i < std::size(state); ++i) {
            uint32_t word = order == ByteOrder::big ? __builtin_bswap32(state[i]) : state[i];
            std::memcpy(bytes + 4 * i, &word, 4);
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), sizeof bytes);
    };
    if (version == 3) {
        std::optional<Md5::State> state =
            digest_of_name<Md5>(namespace_value, name, compress_portable<Md5>);
        return state ? digest_bytes(*state, Md5::ORDER) : Py_NewRef(Py_None);
    }
    std::optional<Sha1::State> state =
        digest_of_name<Sha1>(namespace_value, name, SHA1_COMPRESS.of_kind(kind));
    return state ? digest_bytes(*state, Sha1::ORDER) : Py_NewRef(Py_None);
}

Routine testing::sha1_routine_in_use() noexcept {
    return SHA1_COMPRESS.in_use();
}
#endif

}  // namespace korvane
