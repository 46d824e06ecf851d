#include "name_based.hpp"

#include "instance.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace korvane {
namespace {

// korvane carries its own MD5 and SHA-1: it has no dependency to take them from, the
// interpreter's hashlib would cost a Python call and a digest object per UUID, and a
// digest of a namespace and a name fits in a few hundred bytes of stack.

constexpr size_t BLOCK_SIZE = 64;
constexpr size_t LENGTH_FIELD_SIZE = 8;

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
    static constexpr uint32_t INITIAL_STATE[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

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

    static void compress(uint32_t* state, const uint8_t* block) noexcept {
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
        // than one loop choosing among them at every step.
        for (int i = 0; i < 16; ++i) {
            step(i, (b & c) | (~b & d), words[i]);
        }
        for (int i = 16; i < 32; ++i) {
            step(i, (d & b) | (~d & c), words[(5 * i + 1) % 16]);
        }
        for (int i = 32; i < 48; ++i) {
            step(i, b ^ c ^ d, words[(3 * i + 5) % 16]);
        }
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
    static constexpr uint32_t INITIAL_STATE[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                                  0xc3d2e1f0};

    static void compress(uint32_t* state, const uint8_t* block) noexcept {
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

// The framing MD5 and SHA-1 share: the message goes through in 64-byte blocks and
// ends with a 1 bit, zeros, and the message length in bits in the last 8 bytes.
template <typename Algorithm>
class Digest {
public:
    Digest() noexcept {
        std::copy(std::begin(Algorithm::INITIAL_STATE), std::end(Algorithm::INITIAL_STATE), state_);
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
            Algorithm::compress(state_, buffer_);
            buffered_ = 0;
        }
        for (; size >= BLOCK_SIZE; bytes += BLOCK_SIZE, size -= BLOCK_SIZE) {
            Algorithm::compress(state_, bytes);
        }
        std::memcpy(buffer_, bytes, size);
        buffered_ = size;
    }

    // The first 16 bytes of the digest, read most significant byte first: all of
    // MD5's, the leading 16 of SHA-1's 20.
    u128 finish() noexcept {
        uint64_t bit_length = length_ * 8;
        buffer_[buffered_++] = 0x80;
        // No room left for the length field: it goes in a block of its own.
        if (buffered_ > BLOCK_SIZE - LENGTH_FIELD_SIZE) {
            std::memset(buffer_ + buffered_, 0, BLOCK_SIZE - buffered_);
            Algorithm::compress(state_, buffer_);
            buffered_ = 0;
        }
        std::memset(buffer_ + buffered_, 0, BLOCK_SIZE - LENGTH_FIELD_SIZE - buffered_);
        uint8_t* length_field = buffer_ + BLOCK_SIZE - LENGTH_FIELD_SIZE;
        for (size_t i = 0; i < LENGTH_FIELD_SIZE; ++i) {
            size_t shift = Algorithm::ORDER == ByteOrder::big ? 56 - 8 * i : 8 * i;
            length_field[i] = static_cast<uint8_t>(bit_length >> shift);
        }
        Algorithm::compress(state_, buffer_);

        u128 value = 0;
        for (int i = 0; i < 4; ++i) {
            uint32_t word = state_[i];
            value =
                value << 32 | (Algorithm::ORDER == ByteOrder::big ? word : __builtin_bswap32(word));
        }
        return value;
    }

private:
    uint32_t state_[std::size(Algorithm::INITIAL_STATE)];
    uint8_t buffer_[BLOCK_SIZE];
    size_t buffered_ = 0;
    uint64_t length_ = 0;
};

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

// Feeds the name as uuid3() and uuid5() hash it: a str (or subclass) as UTF-8, a
// bytes object (or subclass) as it is. False for any other name, which the
// original accepts or refuses in its own way.
template <typename Algorithm>
bool update_with_name(Digest<Algorithm>& digest, PyObject* name) noexcept {
    if (PyUnicode_Check(name)) {
        // ASCII text is its own UTF-8 form, read in place.
        if (PyUnicode_IS_ASCII(name)) {
            digest.update(PyUnicode_DATA(name), static_cast<size_t>(PyUnicode_GET_LENGTH(name)));
            return true;
        }
        return update_with_utf8(digest, name);
    }
    if (PyBytes_Check(name)) {
        digest.update(PyBytes_AS_STRING(name), static_cast<size_t>(PyBytes_GET_SIZE(name)));
        return true;
    }
    return false;
}

// The digest of the namespace's 16 bytes followed by the name, for a call
// uuidN(namespace, name) with a UUID namespace and a str or bytes name; nothing
// for every other call, which is handed on. The namespace enters by its value,
// where that is what its bytes property gives.
template <typename Algorithm>
std::optional<u128> name_digest(PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 2) || !reads_by_value(args[0])) {
        return std::nullopt;
    }
    std::optional<u128> namespace_value = read_uuid_int(args[0]);
    if (!namespace_value) {
        return std::nullopt;
    }
    uint8_t namespace_bytes[UUID_BYTES];
    store_big_endian(*namespace_value, namespace_bytes);
    Digest<Algorithm> digest;
    digest.update(namespace_bytes, sizeof namespace_bytes);
    if (!update_with_name(digest, args[1])) {
        return std::nullopt;
    }
    return digest.finish();
}

PyObject* uuid3_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    std::optional<u128> digest;
    if (LOADED.uuid_class_rebound || !(digest = name_digest<Md5>(args, nargsf, kwnames))) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return new_instance(LOADED.uuid_type, with_version(*digest, 3), nullptr);
}

PyObject* uuid5_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    std::optional<u128> digest;
    if (LOADED.uuid_class_rebound || !(digest = name_digest<Sha1>(args, nargsf, kwnames))) {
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

}  // namespace korvane
