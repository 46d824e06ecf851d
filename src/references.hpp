// Process-wide state: the objects korvane takes from the `uuid` module, the
// slot offsets the native code needs, and the watcher that follows the
// module's dictionary.
#pragma once

#include "host.hpp"
#include "names.hpp"

#include <cstdint>
#include <span>

namespace korvane {

// Objects of the `uuid` module (owned, except UUID_DICT, which UUID_MODULE keeps alive).
extern PyObject* UUID_MODULE;
extern PyObject* UUID_DICT;
extern PyObject* UUID_TYPE;
extern PyObject* SAFE_UUID_TYPE;
extern PyObject* SAFE_UUID_SAFE;
extern PyObject* SAFE_UUID_UNSAFE;
extern PyObject* SAFE_UUID_UNKNOWN;
extern PyObject* RESERVED_NCS_VALUE;
extern PyObject* RFC_4122_VALUE;
extern PyObject* RESERVED_MICROSOFT_VALUE;
extern PyObject* RESERVED_FUTURE_VALUE;
// True while the module's dictionary binds "UUID" to something else than
// UUID_TYPE, as after importlib.reload(uuid). The module's functions then
// build instances of that other class, and compare with it, so their
// replacements hand every call on rather than make UUID_TYPE instances.
extern bool UUID_CLASS_REBOUND;

// The interned names of the module's attributes korvane reads, kept with
// every other name it interns (names.hpp).
inline PyObject* const& INTERNED_INT = NAMES[index(Name::int_)];
inline PyObject* const& INTERNED_IS_SAFE = NAMES[index(Name::is_safe)];
inline PyObject* const& INTERNED_VALUE = NAMES[index(Name::value)];
inline PyObject* const& INTERNED_NODE = NAMES[index(Name::node_global)];
inline PyObject* const& INTERNED_GETNODE = NAMES[index(Name::getnode)];
inline PyObject* const& INTERNED_GENERATE_TIME_SAFE = NAMES[index(Name::generate_time_safe)];

// The highest version UUID(version=) accepts: 8 where uuid.py has uuid6, uuid7
// and uuid8, 5 before.
inline constexpr uint8_t HIGHEST_INIT_VERSION = compat::STDLIB_HAS_V6_TO_V8 ? 8 : 5;

// Byte offsets of the `int` and `is_safe` slots inside a UUID instance.
extern int64_t INT_SLOT_OFFSET;
extern int64_t IS_SAFE_SLOT_OFFSET;
// The member descriptors those offsets were read from (owned). A class that
// finds these for `int` and `is_safe` is one whose attribute reads and writes
// of them reach the slots.
extern PyObject* INT_MEMBER;
extern PyObject* IS_SAFE_MEMBER;
// The deallocator the interpreter gives every class a class statement makes,
// read from UUID at the load (null when UUID was not made so): a class that
// has it was laid out by the interpreter from its base (compat.hpp).
extern destructor CLASS_STATEMENT_DEALLOC;

// The watcher on the module's dictionary, which reports to the listener what
// a rebinding changes.
extern int32_t UUID_DICT_WATCHER_ID;

// What a unit that keeps something read from the module's dictionary hears of
// it. Each is told what the dictionary holds, borrowed.
struct DictionaryListener {
    // The names whose rebinding it hears of, in the order a changed key is
    // compared with them.
    std::span<const Name> followed;
    // At each load, before the watcher is armed. 0, or -1 with an error set.
    int (*loaded)(PyObject* dict) noexcept;
    // A followed name is now bound to `value`, or deleted (null).
    void (*rebound)(Name name, PyObject* value) noexcept;
    // The whole dictionary changes: cleared (null) or filled from `source`.
    // 0, or -1 with an error set.
    int (*replaced)(PyObject* source) noexcept;
    // A change korvane cannot read: any followed name may have been rebound.
    void (*unreadable)() noexcept;
};

// Registers the one listener, for the life of the process, before the first load.
void listen_to_uuid_dict(const DictionaryListener& listener) noexcept;

// Loads everything above that comes from the `uuid` module; after the first
// complete load it only tests a flag. 0, or -1 with an error set.
int load_uuid_references() noexcept;

int install_uuid_dict_watcher() noexcept;
int uuid_dict_watcher(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                      PyObject* new_value) noexcept;

}  // namespace korvane
