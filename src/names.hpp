// Every attribute, keyword and key name korvane looks for, interned once when
// the module loads: calls compiled from source pass interned names, so most
// comparisons with these are settled by identity.
#pragma once

#include "host.hpp"

namespace korvane {

// Attribute name and capsule name of the saved original entry point, which a
// patched function carries while installed.
inline constexpr const char ORIGINAL_VECTORCALL_NAME[] = "korvane._original_vectorcall";

enum Name {
    // UUID.__init__'s parameters after self, in its positional order.
    NAME_HEX,
    NAME_BYTES,
    NAME_BYTES_LE,
    NAME_FIELDS,
    NAME_INT,
    NAME_VERSION,
    NAME_IS_SAFE,
    // The uuid module's globals that korvane follows.
    NAME_UUID,
    NAME_NODE,
    NAME_GETNODE,
    NAME_GENERATE_TIME_SAFE,
    // Attributes and methods.
    NAME_VALUE,
    NAME_INIT,
    NAME_DUNDER_NAME,
    NAME_DUNDER_CLASS,
    NAME_HASH,
    NAME_EQ,
    NAME_NE,
    NAME_LT,
    NAME_GT,
    NAME_LE,
    NAME_GE,
    NAME_STR,
    NAME_REPR,
    NAME_GETATTRIBUTE,
    // Properties that uuid.py's others read.
    NAME_TIME_LOW,
    NAME_TIME_MID,
    NAME_TIME_HI_VERSION,
    NAME_CLOCK_SEQ_HI_VARIANT,
    NAME_CLOCK_SEQ_LOW,
    NAME_NODE_FIELD,
    NAME_VARIANT,
    NAME_ORIGINAL_VECTORCALL,
    NAME_COUNT
};

// The names' text, in the order above.
extern const char* const NAME_TEXTS[NAME_COUNT];

// The interned names (owned for the life of the process), made by intern_names().
extern PyObject* NAMES[NAME_COUNT];

inline PyObject* interned(Name which) noexcept {
    return NAMES[which];
}

// 0, or -1 with an error set; names made by an earlier call are kept.
int intern_names() noexcept;

}  // namespace korvane
