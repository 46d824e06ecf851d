// The four standard text forms of a UUID, read without making any object.
#pragma once

#include "host.hpp"

#include <optional>

namespace korvane {

// The value of a str (or subclass) holding 32 hex digits, the hyphenated form,
// the braced form or the URN form; nothing for anything else. Never raises.
std::optional<u128> parse_uuid_hex_pyunicode(PyObject* text) noexcept;

}  // namespace korvane
