// What korvane takes from the `uuid` module at its load: the module's
// objects, the slot offsets the native code needs, and the watcher that
// follows the module's dictionary.
#pragma once

#include "host.hpp"
#include "names.hpp"

#include <cstdint>
#include <span>
#include <type_traits>

namespace korvane {

// The highest version UUID(version=) accepts: 8 where uuid.py has uuid6, uuid7
// and uuid8, 5 before.
inline constexpr uint8_t HIGHEST_INIT_VERSION = compat::STDLIB_HAS_V6_TO_V8 ? 8 : 5;

// What one load of the `uuid` module gives: fetched whole before any of it is
// kept, so that a load that fails leaves LOADED as it was, and kept whole.
// Every object is owned, but for `dict`, which `module` keeps alive. Nothing
// here is released at exit, when the interpreter is already gone.
struct Loaded {
    PyObject* module = nullptr;
    PyObject* dict = nullptr;
    PyTypeObject* uuid_type = nullptr;
    PyObject* safe_uuid_type = nullptr;
    PyObject* safe_uuid_safe = nullptr;
    PyObject* safe_uuid_unsafe = nullptr;
    PyObject* safe_uuid_unknown = nullptr;
    // The variant constants, as UUID.variant gives them.
    PyObject* reserved_ncs = nullptr;
    PyObject* rfc_4122 = nullptr;
    PyObject* reserved_microsoft = nullptr;
    PyObject* reserved_future = nullptr;
    // Byte offsets of the `int` and `is_safe` slots inside a UUID instance.
    int64_t int_slot_offset = -1;
    int64_t is_safe_slot_offset = -1;
    // The member descriptors those offsets were read from. A class that finds
    // these for `int` and `is_safe` is one whose attribute reads and writes of
    // them reach the slots.
    PyObject* int_member = nullptr;
    PyObject* is_safe_member = nullptr;
    // The deallocator the interpreter gives every class a class statement
    // makes, read from UUID at the load (null when UUID was not made so): a
    // class that has it was laid out by the interpreter from its base
    // (compat.hpp).
    destructor class_statement_dealloc = nullptr;
    // True while the module's dictionary binds "UUID" to something else than
    // uuid_type, as after importlib.reload(uuid). The module's functions then
    // build instances of that other class, and compare with it, so their
    // replacements hand every call on rather than make uuid_type instances.
    // Cleared by the load, then set by the watcher.
    bool uuid_class_rebound = false;
    // Whether a load completed: every load after it only tests this.
    bool complete = false;
};
static_assert(std::is_trivially_destructible_v<Loaded>);

// Read under the interpreter lock, written only by load_uuid_references() and
// the watcher.
extern Loaded LOADED;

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

// Fills LOADED from the `uuid` module; after the first complete load it only
// tests a flag. 0, or -1 with an error set.
int load_uuid_references() noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// The id of the watcher on the module's dictionary, or -1 before the first load.
int uuid_dict_watcher_id() noexcept;
// Releases what the load kept and empties LOADED, so that the next use loads
// the module anew as a first import would. The watcher stays registered.
void forget_load() noexcept;
}  // namespace testing
#endif

}  // namespace korvane
