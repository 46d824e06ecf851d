#include "render.hpp"

#include "instance.hpp"
#include "names.hpp"

#include <cstring>

namespace korvane {
namespace {

constexpr Py_ssize_t HYPHENATED_LENGTH = 36;
constexpr char URN_PREFIX[] = "urn:uuid:";
constexpr Py_ssize_t URN_PREFIX_LENGTH = sizeof URN_PREFIX - 1;

// Where each character of a form comes from: 'x' is the next hex digit.
constexpr char HEX_LAYOUT[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
constexpr char HYPHENATED_LAYOUT[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
static_assert(sizeof HYPHENATED_LAYOUT - 1 == HYPHENATED_LENGTH);

// --- portable: two digits per byte of the value from one table -----------------

struct HexPairs {
    char pair[256][2];
};

constexpr HexPairs make_hex_pairs() {
    constexpr char digits[] = "0123456789abcdef";
    HexPairs pairs{};
    for (int byte = 0; byte < 256; ++byte) {
        pairs.pair[byte][0] = digits[byte >> 4];
        pairs.pair[byte][1] = digits[byte & 0xf];
    }
    return pairs;
}

constexpr HexPairs HEX_PAIRS = make_hex_pairs();

// Where the two digits of each byte of the value go, most significant byte
// first. No pair straddles a hyphen: every group has an even length.
struct PairPositions {
    uint8_t at[16];
};

constexpr PairPositions pair_positions(const char* layout) {
    PairPositions positions{};
    int digit = 0;
    for (int at = 0; layout[at] != '\0'; ++at) {
        if (layout[at] == 'x') {
            if (digit % 2 == 0) {
                positions.at[digit / 2] = static_cast<uint8_t>(at);
            }
            ++digit;
        }
    }
    return positions;
}

constexpr PairPositions HEX_PAIR_POSITIONS = pair_positions(HEX_LAYOUT);
constexpr PairPositions HYPHENATED_PAIR_POSITIONS = pair_positions(HYPHENATED_LAYOUT);

inline void write_pairs(u128 value, const PairPositions& positions, char* out) noexcept {
    const uint64_t halves[2] = {static_cast<uint64_t>(value >> 64), static_cast<uint64_t>(value)};
    for (int i = 0; i < 16; ++i) {
        unsigned byte = (halves[i / 8] >> (56 - 8 * (i % 8))) & 0xff;
        std::memcpy(out + positions.at[i], HEX_PAIRS.pair[byte], 2);
    }
}

void write_hex_portable(u128 value, char* out) noexcept {
    write_pairs(value, HEX_PAIR_POSITIONS, out);
}

void write_hyphenated_portable(u128 value, char* out) noexcept {
    write_pairs(value, HYPHENATED_PAIR_POSITIONS, out);
    for (int at = 0; at < HYPHENATED_LENGTH; ++at) {
        if (HYPHENATED_LAYOUT[at] != 'x') {
            out[at] = HYPHENATED_LAYOUT[at];
        }
    }
}

// --- vector routines: every character of 16 or 32 at once ----------------------

#if defined(KORVANE_AVX2_ROUTINES) || defined(KORVANE_NEON_ROUTINES)

// How each of N characters of a form, from character `first` on, is made
// from the value's 16 bytes as they lie in memory (least significant first):
// the byte that holds its digit, whether the digit is that byte's high half,
// and for any other character, what it differs from '0' in (the digit
// looked up for it is 0, as its byte index gives a zero byte).
template <int N>
struct alignas(32) CharRecipe {
    uint8_t source[N];
    uint8_t high[N];
    uint8_t literal[N];
};

template <int N>
constexpr CharRecipe<N> char_recipe(const char* layout, int first) {
    CharRecipe<N> recipe{};
    int digit = 0;
    for (int at = 0; at < first; ++at) {
        digit += layout[at] == 'x';
    }
    for (int i = 0; i < N; ++i) {
        char c = layout[first + i];
        if (c == 'x') {
            recipe.source[i] = static_cast<uint8_t>(15 - digit / 2);
            recipe.high[i] = digit % 2 == 0 ? 0xff : 0;
            ++digit;
        } else {
            recipe.source[i] = ZERO_BYTE;
            recipe.literal[i] = static_cast<uint8_t>(c ^ '0');
        }
    }
    return recipe;
}

#endif

// --- AVX2 ----------------------------------------------------------------------

#ifdef KORVANE_AVX2_ROUTINES

constexpr CharRecipe<32> HEX_RECIPE = char_recipe<32>(HEX_LAYOUT, 0);
// The hyphenated form as characters 0-31 and characters 20-35, written over
// each other where they meet.
constexpr CharRecipe<32> HYPHENATED_HEAD_RECIPE = char_recipe<32>(HYPHENATED_LAYOUT, 0);
constexpr int HYPHENATED_TAIL_AT = HYPHENATED_LENGTH - 16;
constexpr CharRecipe<16> HYPHENATED_TAIL_RECIPE =
    char_recipe<16>(HYPHENATED_LAYOUT, HYPHENATED_TAIL_AT);

KORVANE_AVX2_HELPER __m128i value_register(u128 value) noexcept {
    return _mm_set_epi64x(static_cast<long long>(value >> 64), static_cast<long long>(value));
}

KORVANE_AVX2_HELPER __m256i load_256(const uint8_t* bytes) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

KORVANE_AVX2_HELPER __m128i load_128(const uint8_t* bytes) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

KORVANE_AVX2_HELPER __m256i chars_256(u128 value, const CharRecipe<32>& recipe) noexcept {
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                            'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                            '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    __m256i picked = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(value_register(value)),
                                         load_256(recipe.source));
    // Within each 16-bit lane, shifting by four brings the high half of either
    // byte down; bits that spill over from the neighbour are masked off.
    __m256i halves =
        _mm256_blendv_epi8(picked, _mm256_srli_epi16(picked, 4), load_256(recipe.high));
    __m256i nibbles = _mm256_and_si256(halves, _mm256_set1_epi8(0x0f));
    return _mm256_xor_si256(_mm256_shuffle_epi8(digits, nibbles), load_256(recipe.literal));
}

KORVANE_AVX2_HELPER __m128i chars_128(u128 value, const CharRecipe<16>& recipe) noexcept {
    const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                         'c', 'd', 'e', 'f');
    __m128i picked = _mm_shuffle_epi8(value_register(value), load_128(recipe.source));
    __m128i halves = _mm_blendv_epi8(picked, _mm_srli_epi16(picked, 4), load_128(recipe.high));
    __m128i nibbles = _mm_and_si128(halves, _mm_set1_epi8(0x0f));
    return _mm_xor_si128(_mm_shuffle_epi8(digits, nibbles), load_128(recipe.literal));
}

__attribute__((target("avx2"))) void write_hex_avx2(u128 value, char* out) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars_256(value, HEX_RECIPE));
}

__attribute__((target("avx2"))) void write_hyphenated_avx2(u128 value, char* out) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars_256(value, HYPHENATED_HEAD_RECIPE));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + HYPHENATED_TAIL_AT),
                     chars_128(value, HYPHENATED_TAIL_RECIPE));
}

#endif  // KORVANE_AVX2_ROUTINES

// --- NEON: 16 characters a register ---------------------------------------------

#ifdef KORVANE_NEON_ROUTINES

// tbl looks up within one 16-byte register, so each form is written 16
// characters at a time: the hex form as characters 0-15 and 16-31, the
// hyphenated one as 0-15, 16-31 and 20-35, written over each other where
// they meet.
constexpr CharRecipe<16> NEON_HEX_RECIPES[] = {char_recipe<16>(HEX_LAYOUT, 0),
                                               char_recipe<16>(HEX_LAYOUT, 16)};
constexpr int NEON_HYPHENATED_AT[] = {0, 16, HYPHENATED_LENGTH - 16};
constexpr CharRecipe<16> NEON_HYPHENATED_RECIPES[] = {
    char_recipe<16>(HYPHENATED_LAYOUT, NEON_HYPHENATED_AT[0]),
    char_recipe<16>(HYPHENATED_LAYOUT, NEON_HYPHENATED_AT[1]),
    char_recipe<16>(HYPHENATED_LAYOUT, NEON_HYPHENATED_AT[2])};

[[gnu::always_inline]] inline uint8x16_t value_register_neon(u128 value) noexcept {
    return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(static_cast<uint64_t>(value)),
                                             vcreate_u64(static_cast<uint64_t>(value >> 64))));
}

[[gnu::always_inline]] inline uint8x16_t chars_neon(uint8x16_t value,
                                                    const CharRecipe<16>& recipe) noexcept {
    constexpr uint8_t DIGITS[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    uint8x16_t picked = vqtbl1q_u8(value, vld1q_u8(recipe.source));
    // Shifts of bytes: no bits come over from a neighbour.
    uint8x16_t nibbles =
        vbslq_u8(vld1q_u8(recipe.high), vshrq_n_u8(picked, 4), vandq_u8(picked, vdupq_n_u8(0x0f)));
    return veorq_u8(vqtbl1q_u8(vld1q_u8(DIGITS), nibbles), vld1q_u8(recipe.literal));
}

void write_hex_neon(u128 value, char* out) noexcept {
    uint8x16_t bytes = value_register_neon(value);
    auto* to = reinterpret_cast<uint8_t*>(out);
    vst1q_u8(to, chars_neon(bytes, NEON_HEX_RECIPES[0]));
    vst1q_u8(to + 16, chars_neon(bytes, NEON_HEX_RECIPES[1]));
}

void write_hyphenated_neon(u128 value, char* out) noexcept {
    uint8x16_t bytes = value_register_neon(value);
    auto* to = reinterpret_cast<uint8_t*>(out);
    for (int i = 0; i < 3; ++i) {
        vst1q_u8(to + NEON_HYPHENATED_AT[i], chars_neon(bytes, NEON_HYPHENATED_RECIPES[i]));
    }
}

#endif  // KORVANE_NEON_ROUTINES

Dispatch<write_hex_portable, KORVANE_VECTOR_ROUTINE(write_hex_avx2, write_hex_neon),
         VECTOR_ROUTINES>
    HEX_WRITER;
Dispatch<write_hyphenated_portable,
         KORVANE_VECTOR_ROUTINE(write_hyphenated_avx2, write_hyphenated_neon), VECTOR_ROUTINES>
    HYPHENATED_WRITER;

// The 32 lower-case hex digits of a value, most significant first, no terminator.
void write_hex_32(u128 value, char* out) noexcept {
    HEX_WRITER.chosen(value, out);
}

// The 36 characters of the hyphenated form of a value, no terminator.
void write_hyphenated(u128 value, char* out) noexcept {
    HYPHENATED_WRITER.chosen(value, out);
}

// A new compact ASCII string of `length` characters whose data `fill` writes.
template <typename Fill>
PyObject* new_ascii(Py_ssize_t length, Fill fill) noexcept {
    PyObject* text = PyUnicode_New(length, 127);
    if (text != nullptr) {
        fill(static_cast<char*>(PyUnicode_DATA(text)));
    }
    return text;
}

PyObject* new_hyphenated(u128 value) noexcept {
    return new_ascii(HYPHENATED_LENGTH, [value](char* out) { write_hyphenated(value, out); });
}

}  // namespace

void write_uuid_text_with(Routine kind, u128 value, bool hyphenated, char* out) noexcept {
    (hyphenated ? HYPHENATED_WRITER.of_kind(kind) : HEX_WRITER.of_kind(kind))(value, out);
}

void choose_text_writers() noexcept {
    bool vector = processor_runs_vector_routines();
    HEX_WRITER.choose(vector);
    HYPHENATED_WRITER.choose(vector);
}

#ifdef KORVANE_TESTING
Routine testing::text_writers_in_use() noexcept {
    return HEX_WRITER.in_use();
}
#endif

PyObject* uuid_str_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    return answer_from_value<new_hyphenated>(callable, args, nargsf, kwnames);
}

PyObject* uuid_repr_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 1) || !reads_by_value(args[0])) {
        return call_original(callable, args, nargsf, kwnames);
    }
    // A subclass shows its own name, looked up each time like the original does.
    Ref name;
    {
        // The original names self.__class__, which a subclass may define as it
        // likes; an instance of exactly UUID has its type there.
        PyObject* self = args[0];
        Ref cls = Py_IS_TYPE(self, LOADED.uuid_type)
                      ? Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)))
                      : Ref::steal(PyObject_GetAttr(self, interned(Name::dunder_class)));
        if (!cls) {
            return nullptr;
        }
        name = Ref::steal(PyObject_GetAttr(cls.get(), interned(Name::dunder_name)));
    }
    if (!name) {
        return nullptr;
    }
    // The __name__ lookup can run Python code, so the slot is read only after it.
    std::optional<u128> value = read_uuid_int(args[0]);
    // A metaclass may give __name__ something other than a str, which the
    // original's f-string formatting knows how to show.
    if (!value || !PyUnicode_Check(name.get())) {
        name.reset();
        return call_original(callable, args, nargsf, kwnames);
    }
    if (!PyUnicode_IS_ASCII(name.get())) {
        Ref text = Ref::steal(new_hyphenated(*value));
        if (!text) {
            return nullptr;
        }
        return PyUnicode_FromFormat("%U('%U')", name.get(), text.get());
    }
    // The usual case, an ASCII class name: the result is written in place.
    Py_ssize_t name_length = PyUnicode_GET_LENGTH(name.get());
    const void* name_data = PyUnicode_DATA(name.get());
    return new_ascii(name_length + 2 + HYPHENATED_LENGTH + 2, [&](char* out) {
        std::memcpy(out, name_data, static_cast<size_t>(name_length));
        out += name_length;
        std::memcpy(out, "('", 2);
        write_hyphenated(*value, out + 2);
        std::memcpy(out + 2 + HYPHENATED_LENGTH, "')", 2);
    });
}

namespace {

PyObject* new_hex(u128 value) noexcept {
    return new_ascii(32, [value](char* out) { write_hex_32(value, out); });
}

PyObject* new_urn(u128 value) noexcept {
    return new_ascii(URN_PREFIX_LENGTH + HYPHENATED_LENGTH, [value](char* out) {
        std::memcpy(out, URN_PREFIX, URN_PREFIX_LENGTH);
        write_hyphenated(value, out + URN_PREFIX_LENGTH);
    });
}

constexpr Row ROWS[] = {
    {.name = "__repr__", .replacement = uuid_repr_vectorcall, .reach = Reach::method},
    {.name = "__str__", .replacement = uuid_str_vectorcall, .reach = Reach::method},
    {.name = "hex", .replacement = answer_from_value<new_hex>, .reach = Reach::property},
    {.name = "urn", .replacement = answer_from_value<new_urn>, .reach = Reach::property},
};

}  // namespace

constinit const std::span<const Row> RENDER_ROWS = ROWS;

}  // namespace korvane
