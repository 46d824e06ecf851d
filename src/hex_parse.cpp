#include "hex_parse.hpp"

#include <array>
#include <cstring>

namespace korvane {
namespace {

constexpr uint8_t NOT_HEX = 0x10;

constexpr std::array<uint8_t, 256> make_nibbles() {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = NOT_HEX;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = static_cast<uint8_t>(c - '0');
    }
    for (int c = 'a'; c <= 'f'; ++c) {
        table[c] = static_cast<uint8_t>(c - 'a' + 10);
        table[c - 'a' + 'A'] = static_cast<uint8_t>(c - 'a' + 10);
    }
    return table;
}

constexpr std::array<uint8_t, 256> NIBBLES = make_nibbles();

// Where the 32 digits sit in the hyphenated form: groups of 8, 4, 4, 4, 12.
constexpr std::array<uint8_t, 32> HYPHENATED_DIGITS = {
    0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
    19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
};

constexpr std::array<uint8_t, 32> PLAIN_DIGITS = [] {
    std::array<uint8_t, 32> positions{};
    for (uint8_t i = 0; i < 32; ++i) {
        positions[i] = i;
    }
    return positions;
}();

// Every digit is looked up and merged; one test at the end tells whether any
// position held something other than a hex digit.
std::optional<u128> read_digits(const uint8_t* text,
                                const std::array<uint8_t, 32>& positions) noexcept {
    uint64_t high = 0;
    uint64_t low = 0;
    uint8_t seen = 0;
    for (int i = 0; i < 16; ++i) {
        uint8_t nibble = NIBBLES[text[positions[i]]];
        seen |= nibble;
        high = high << 4 | nibble;
    }
    for (int i = 16; i < 32; ++i) {
        uint8_t nibble = NIBBLES[text[positions[i]]];
        seen |= nibble;
        low = low << 4 | nibble;
    }
    if (seen & NOT_HEX) {
        return std::nullopt;
    }
    return u128{high} << 64 | low;
}

std::optional<u128> read_hyphenated(const uint8_t* text) noexcept {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    return read_digits(text, HYPHENATED_DIGITS);
}

std::optional<u128> parse_ascii(const uint8_t* text, Py_ssize_t length) noexcept {
    switch (length) {
        case 32:
            return read_digits(text, PLAIN_DIGITS);
        case 36:
            return read_hyphenated(text);
        case 38:
            if (text[0] != '{' || text[37] != '}') {
                return std::nullopt;
            }
            return read_hyphenated(text + 1);
        case 45:
            if (std::memcmp(text, "urn:uuid:", 9) != 0) {
                return std::nullopt;
            }
            return read_hyphenated(text + 9);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<u128> parse_uuid_hex_pyunicode(PyObject* text) noexcept {
    if (!PyType_HasFeature(Py_TYPE(text), Py_TPFLAGS_UNICODE_SUBCLASS)) {
        return std::nullopt;
    }
    // Every accepted character is ASCII, so any other string (lone surrogates
    // included) is refused without encoding it. ASCII strings, subclass
    // instances too, hold one byte per character that can be read in place.
    if (!PyUnicode_IS_ASCII(text)) {
        return std::nullopt;
    }
    return parse_ascii(static_cast<const uint8_t*>(PyUnicode_DATA(text)),
                       PyUnicode_GET_LENGTH(text));
}

}  // namespace korvane
