// The four standard text forms of a UUID, read without making any object.
#pragma once

#include "vector.hpp"

#include <optional>

namespace korvane {

// The value of a str (or subclass) holding 32 hex digits, the hyphenated form,
// the braced form or the URN form; nothing for anything else. Never raises.
// The routine behind it is the portable one until choose_text_parser() runs.
std::optional<u128> parse_uuid_text(PyObject* text) noexcept;

// Puts the fastest routine this processor can run behind
// parse_uuid_text(); the module's initialisation calls it.
void choose_text_parser() noexcept;

// parse_uuid_text() through the routine named, which must be available.
std::optional<u128> parse_uuid_text_with(Routine kind, PyObject* text) noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// The routine behind parse_uuid_text().
Routine text_parser_in_use() noexcept;
}  // namespace testing
#endif

}  // namespace korvane
