/*
 * Pairs a table of C texts with a table of interned Python strings, both indexed by Name.
 * intern_names() must succeed before interned() is used, as the slots are null until then.
 */
#include "names.hpp"

namespace korvane {

// Position alone ties a text to its Name: "int" is at 4 because int_ is. A missing string would
// still compile, leaving a null pointer at the end.
const char* const NAME_TEXTS[index(Name::count)] = {
    "hex",
    "bytes",
    "bytes_le",
    "fields",
    "int",
    "version",
    "is_safe",
    "clock_seq",
    "a",
    "b",
    "c",
    "UUID",
    "_node",
    "getnode",
    "_generate_time_safe",
    "value",
    "__init__",
    "__new__",
    "__name__",
    "__class__",
    "__hash__",
    "__eq__",
    "__ne__",
    "__lt__",
    "__gt__",
    "__le__",
    "__ge__",
    "__str__",
    "__repr__",
    "__getattribute__",
    "__getattr__",
    "time_low",
    "time_mid",
    "time_hi_version",
    "clock_seq_hi_variant",
    "clock_seq_low",
    "node",
    "variant",
    ORIGINAL_VECTORCALL_NAME,
};

PyObject* NAMES[index(Name::count)] = {};

int intern_names() noexcept {
    for (int which = 0; which < index(Name::count); ++which) {
        // Interning a filled slot again would overwrite, and so leak, the reference it owns.
        if (NAMES[which] == nullptr) {
            NAMES[which] = PyUnicode_InternFromString(NAME_TEXTS[which]);
            if (NAMES[which] == nullptr) {
                return -1;
            }
        }
    }
    return 0;
}

}  // namespace korvane
