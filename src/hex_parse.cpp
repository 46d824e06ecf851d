#include "hex_parse.hpp"

#include <bit>
#include <cstring>

namespace korvane {
namespace {

// Where the 32 digits of an accepted text are: in a row, or in the 36
// characters of the hyphenated form (groups of 8, 4, 4, 4 and 12).
struct Digits {
    const uint8_t* start;  // null: not a form korvane reads
    bool hyphenated;
};

// Inlined into each routine, so that the AVX2 one is a single call.
[[gnu::always_inline]] inline Digits locate_digits(PyObject* text) noexcept {
    // Every accepted character is ASCII, so any other string (lone surrogates
    // included) is refused without encoding it. ASCII strings, subclass
    // instances too, hold one byte per character that can be read in place.
    if (!PyType_HasFeature(Py_TYPE(text), Py_TPFLAGS_UNICODE_SUBCLASS) ||
        !PyUnicode_IS_ASCII(text)) {
        return {nullptr, false};
    }
    const auto* data = static_cast<const uint8_t*>(PyUnicode_DATA(text));
    switch (PyUnicode_GET_LENGTH(text)) {
        case 32:
            return {data, false};
        case 36:
            return {data, true};
        case 38:
            if (data[0] == '{' && data[37] == '}') {
                return {data + 1, true};
            }
            break;
        case 45:
            if (std::memcmp(data, "urn:uuid:", 9) == 0) {
                return {data + 9, true};
            }
            break;
        default:
            break;
    }
    return {nullptr, false};
}

// --- portable: eight digits at a time in a 64-bit word -----------------------

constexpr uint64_t EACH_BYTE = 0x0101010101010101;
constexpr uint64_t BIT_7 = 0x80 * EACH_BYTE;

// Eight characters, read so that the first is the lowest byte whatever the
// byte order of the machine.
inline uint64_t load_chars(const uint8_t* text) noexcept {
    uint64_t chars;
    std::memcpy(&chars, text, 8);
    if constexpr (std::endian::native == std::endian::big) {
        chars = __builtin_bswap64(chars);
    }
    return chars;
}

inline uint64_t load_two_groups_of_four(const uint8_t* first, const uint8_t* second) noexcept {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, first, 4);
    std::memcpy(&b, second, 4);
    if constexpr (std::endian::native == std::endian::big) {
        return uint64_t{__builtin_bswap32(b)} << 32 | __builtin_bswap32(a);
    }
    return uint64_t{b} << 32 | a;
}

// The value of eight hex digits, the first in the lowest byte; bit 7 of each
// byte that is no hex digit is set in `bad`, which the caller tests once for
// all groups. Every byte is below 0x80 (the text is ASCII), so adding at most
// 0x80 to a byte never carries into the next one.
inline uint32_t read_group(uint64_t chars, uint64_t& bad) noexcept {
    // Bit 7 of a byte of `x + (0x80 - c) * EACH_BYTE` is set when the byte is c or above.
    uint64_t digit = (chars + (0x80 - '0') * EACH_BYTE) & ~(chars + (0x80 - '9' - 1) * EACH_BYTE);
    // Setting bit 5 folds 'A'-'F' onto 'a'-'f' and nothing else onto them.
    uint64_t folded = chars | 0x20 * EACH_BYTE;
    uint64_t letter =
        (folded + (0x80 - 'a') * EACH_BYTE) & ~(folded + (0x80 - 'f' - 1) * EACH_BYTE) & BIT_7;
    bad |= ~(digit | letter) & BIT_7;
    // A digit's low four bits are its value; a letter's are its value - 9.
    uint64_t nibbles = (chars & 0x0f * EACH_BYTE) + (letter >> 7) * 9;
    // Merge neighbours into bytes, bytes into pairs, pairs into one word: the
    // first digit ends up most significant once the four bytes are reversed.
    uint64_t bytes = (nibbles << 4 | nibbles >> 8) & 0x00ff00ff00ff00ff;
    uint64_t pairs = (bytes | bytes >> 8) & 0x0000ffff0000ffff;
    return __builtin_bswap32(static_cast<uint32_t>(pairs | pairs >> 16));
}

std::optional<u128> parse_portable(PyObject* text) noexcept {
    Digits digits = locate_digits(text);
    const uint8_t* p = digits.start;
    if (p == nullptr) {
        return std::nullopt;
    }
    uint64_t groups[4];
    if (digits.hyphenated) {
        if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') {
            return std::nullopt;
        }
        groups[0] = load_chars(p);
        groups[1] = load_two_groups_of_four(p + 9, p + 14);
        groups[2] = load_two_groups_of_four(p + 19, p + 24);
        groups[3] = load_chars(p + 28);
    } else {
        for (int i = 0; i < 4; ++i) {
            groups[i] = load_chars(p + 8 * i);
        }
    }
    uint64_t bad = 0;
    uint64_t high = uint64_t{read_group(groups[0], bad)} << 32 | read_group(groups[1], bad);
    uint64_t low = uint64_t{read_group(groups[2], bad)} << 32 | read_group(groups[3], bad);
    if (bad != 0) {
        return std::nullopt;
    }
    return u128{high} << 64 | low;
}

// --- AVX2: all 32 digits in one register --------------------------------------

#ifdef KORVANE_AVX2_ROUTINES

// A 16-byte table, the same in both halves: vpshufb looks up within each half.
struct alignas(32) ByteTable {
    uint8_t bytes[32];
};

constexpr ByteTable both_halves(const uint8_t (&half)[16]) {
    ByteTable table{};
    for (int i = 0; i < 32; ++i) {
        table.bytes[i] = half[i % 16];
    }
    return table;
}

// The kind of character by its high and low four bits: a character is a hex
// digit when the two kinds share a bit (1: '0'-'9', 2: 'A'-'F' or 'a'-'f').
constexpr ByteTable HIGH_KINDS = both_halves({0, 0, 0, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
constexpr ByteTable LOW_KINDS = both_halves({1, 3, 3, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0});
// What a letter adds to its low four bits to make its value.
constexpr ByteTable LETTER_OFFSETS = both_halves({0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0});
constexpr ByteTable LOW_BITS =
    both_halves({15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15});
constexpr ByteTable HYPHENS =
    both_halves({'-', '-', '-', '-', '-', '-', '-', '-', '-', '-', '-', '-', '-', '-', '-', '-'});

constexpr uint8_t Z = ZERO_BYTE;
// After pairing, each 16-bit lane holds one byte of the value, most
// significant first. These reverse each half's eight bytes into the 64-bit
// word that the processor reads, least significant byte first: the upper word
// of the lower half, the lower word of the upper half, so that the two halves
// merged are the value as it lies in memory.
constexpr ByteTable WORD_BYTES = {{Z,  Z,  Z,  Z, Z, Z, Z, Z, 14, 12, 10, 8, 6, 4, 2, 0,  //
                                   14, 12, 10, 8, 6, 4, 2, 0, Z,  Z,  Z,  Z, Z, Z, Z, Z}};
// The hyphenated form is read as characters 0-31 and characters 4-35; these
// pick the digits out of each, the first 16 digits into the lower half, the
// last 16 into the upper one (half by half: vpshufb stays within a half).
constexpr ByteTable FROM_FIRST_32 = {{0, 1, 2, 3, 4, 5, 6,  7,  9,  10, 11, 12, 14, 15, Z, Z,  //
                                      3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, Z,  Z,  Z, Z}};
constexpr ByteTable FROM_LAST_32 = {{Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z,  Z,  12, 13,  //
                                     Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 12, 13, 14, 15}};
constexpr Py_ssize_t HYPHEN_AT[] = {8, 13, 18, 23};
constexpr uint32_t HYPHEN_BITS =
    1u << HYPHEN_AT[0] | 1u << HYPHEN_AT[1] | 1u << HYPHEN_AT[2] | 1u << HYPHEN_AT[3];

KORVANE_AVX2_HELPER __m256i load(const ByteTable& table) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(table.bytes));
}

KORVANE_AVX2_HELPER __m256i load_text(const uint8_t* text) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
}

// The value of 32 digit characters, the first in the lowest byte.
KORVANE_AVX2_HELPER std::optional<u128> read_digits_avx2(__m256i chars) noexcept {
    __m256i low = _mm256_and_si256(chars, load(LOW_BITS));
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(chars, 4), load(LOW_BITS));
    __m256i kinds = _mm256_and_si256(_mm256_shuffle_epi8(load(HIGH_KINDS), high),
                                     _mm256_shuffle_epi8(load(LOW_KINDS), low));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(kinds, _mm256_setzero_si256())) != 0) {
        return std::nullopt;
    }
    __m256i nibbles = _mm256_add_epi8(low, _mm256_shuffle_epi8(load(LETTER_OFFSETS), high));
    // Each pair of digits, first * 16 + second, in a 16-bit lane.
    __m256i pairs = _mm256_maddubs_epi16(nibbles, _mm256_set1_epi16(0x0110));
    __m256i words = _mm256_shuffle_epi8(pairs, load(WORD_BYTES));
    __m128i value = _mm_or_si128(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    static_assert(std::endian::native == std::endian::little);
    u128 result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

__attribute__((target("avx2"))) std::optional<u128> parse_avx2(PyObject* text) noexcept {
    Digits digits = locate_digits(text);
    if (digits.start == nullptr) {
        return std::nullopt;
    }
    __m256i chars = load_text(digits.start);
    if (digits.hyphenated) {
        auto hyphens =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chars, load(HYPHENS))));
        if ((hyphens & HYPHEN_BITS) != HYPHEN_BITS) {
            return std::nullopt;
        }
        chars =
            _mm256_or_si256(_mm256_shuffle_epi8(chars, load(FROM_FIRST_32)),
                            _mm256_shuffle_epi8(load_text(digits.start + 4), load(FROM_LAST_32)));
    }
    return read_digits_avx2(chars);
}

#endif  // KORVANE_AVX2_ROUTINES

// --- NEON: 16 digits a register -----------------------------------------------

#ifdef KORVANE_NEON_ROUTINES

// The values of 16 characters, a byte each; the bytes of `good` where a
// character is no hex digit are cleared.
[[gnu::always_inline]] inline uint8x16_t read_nibbles_neon(uint8x16_t chars,
                                                           uint8x16_t& good) noexcept {
    uint8x16_t digit = vsubq_u8(chars, vdupq_n_u8('0'));
    // Setting bit 5 folds 'A'-'F' onto 'a'-'f' and nothing else onto them.
    uint8x16_t letter = vsubq_u8(vorrq_u8(chars, vdupq_n_u8(0x20)), vdupq_n_u8('a'));
    uint8x16_t is_digit = vcltq_u8(digit, vdupq_n_u8(10));
    good = vandq_u8(good, vorrq_u8(is_digit, vcltq_u8(letter, vdupq_n_u8(6))));
    return vbslq_u8(is_digit, digit, vaddq_u8(letter, vdupq_n_u8(10)));
}

// The value of 32 digit characters, the first 16 in `first`, in order.
[[gnu::always_inline]] inline std::optional<u128> read_digits_neon(uint8x16_t first,
                                                                   uint8x16_t second) noexcept {
    uint8x16_t good = vdupq_n_u8(0xff);
    uint8x16_t a = read_nibbles_neon(first, good);
    uint8x16_t b = read_nibbles_neon(second, good);
    if (vminvq_u8(good) == 0) {
        return std::nullopt;
    }
    // Each byte of the value from its two digits, most significant byte first:
    // the even digits shifted into the high halves of the odd ones.
    uint8x16_t bytes = vsliq_n_u8(vuzp2q_u8(a, b), vuzp1q_u8(a, b), 4);
    uint64x2_t words = vreinterpretq_u64_u8(vrev64q_u8(bytes));
    return u128{vgetq_lane_u64(words, 0)} << 64 | vgetq_lane_u64(words, 1);
}

// Where the first 16 digits of the hyphenated form lie in characters 0-31,
// and the last 16 in characters 16-31 followed by characters 20-35: tbl
// looks them up in a table of two registers.
constexpr uint8_t FIRST_DIGITS_AT[16] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 14, 15, 16, 17};
constexpr uint8_t LAST_DIGITS_AT[16] = {3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 28, 29, 30, 31};

std::optional<u128> parse_neon(PyObject* text) noexcept {
    Digits digits = locate_digits(text);
    const uint8_t* p = digits.start;
    if (p == nullptr) {
        return std::nullopt;
    }
    if (!digits.hyphenated) {
        return read_digits_neon(vld1q_u8(p), vld1q_u8(p + 16));
    }
    if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') {
        return std::nullopt;
    }
    // Characters 0-31 for the first digits, 16-31 and 20-35 for the last:
    // no load reads past the 36th character.
    uint8x16x2_t head = {{vld1q_u8(p), vld1q_u8(p + 16)}};
    uint8x16x2_t tail = {{head.val[1], vld1q_u8(p + 20)}};
    return read_digits_neon(vqtbl2q_u8(head, vld1q_u8(FIRST_DIGITS_AT)),
                            vqtbl2q_u8(tail, vld1q_u8(LAST_DIGITS_AT)));
}

#endif  // KORVANE_NEON_ROUTINES

Dispatch<parse_portable, KORVANE_VECTOR_ROUTINE(parse_avx2, parse_neon), VECTOR_ROUTINES>
    TEXT_PARSER;

}  // namespace

std::optional<u128> parse_uuid_text(PyObject* text) noexcept {
    return TEXT_PARSER.chosen(text);
}

void choose_text_parser() noexcept {
    TEXT_PARSER.choose(processor_runs_vector_routines());
}

std::optional<u128> parse_uuid_text_with(Routine kind, PyObject* text) noexcept {
    return TEXT_PARSER.of_kind(kind)(text);
}

#ifdef KORVANE_TESTING
Routine testing::text_parser_in_use() noexcept {
    return TEXT_PARSER.in_use();
}
#endif

}  // namespace korvane
