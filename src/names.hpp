// Every attribute, keyword and key name korvane looks for, interned once when
// the module loads: calls compiled from source pass interned names, so most
// comparisons with these are settled by identity.
#pragma once

#include "host.hpp"

namespace korvane {

// Attribute name and capsule name of the saved original entry point, which a
// patched function carries while installed.
inline constexpr const char ORIGINAL_VECTORCALL_NAME[] = "korvane._original_vectorcall";

enum class Name {
    // UUID.__init__'s parameters after self, in its positional order.
    hex,
    bytes,
    bytes_le,
    fields,
    int_,
    version,
    is_safe,
    // The other parameters of the functions korvane replaces: uuid1() and
    // uuid6() take node_field and clock_seq, uuid8() a, b and c.
    clock_seq,
    a,
    b,
    c,
    // The uuid module's globals that korvane follows.
    uuid,
    node_global,  // `_node`, where getnode() keeps the node it found
    getnode,
    generate_time_safe,
    // Attributes and methods.
    value,
    init,
    dunder_new,
    dunder_name,
    dunder_class,
    hash,
    eq,
    ne,
    lt,
    gt,
    le,
    ge,
    str,
    repr,
    getattribute,
    getattr,
    // Properties that uuid.py's others read.
    time_low,
    time_mid,
    time_hi_version,
    clock_seq_hi_variant,
    clock_seq_low,
    node_field,  // `node`
    variant,
    original_vectorcall,
    count
};

// The names' text, in the order above.
extern const char* const NAME_TEXTS[index(Name::count)];

// The interned names (owned for the life of the process), made by intern_names().
extern PyObject* NAMES[index(Name::count)];

inline Borrowed interned(Name which) noexcept {
    return NAMES[index(which)];
}

// 0, or -1 with an error set; names made by an earlier call are kept.
int intern_names() noexcept;

}  // namespace korvane
