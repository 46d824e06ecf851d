// Version 1 and 6 UUIDs: uuid1() and uuid6().
#pragma once

#include "patching.hpp"

#include <cstdint>
#include <ctime>
#include <optional>

namespace korvane {

// The system's wall clock, or nothing when it cannot be read (errno says why).
inline std::optional<timespec> read_wall_clock() noexcept {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return std::nullopt;
    }
    return now;
}

KORVANE_VECTORCALL(uuid1_vectorcall);
KORVANE_VECTORCALL(uuid6_vectorcall);

// korvane.uuid6(): the same code as the patched uuid.uuid6, with no original to
// hand unusual calls to.
PyObject* py_uuid6(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

// The node cache and the platform generator follow the uuid module's
// dictionary; its watcher reports what changed through these.

// The module's own getnode, seen at the first load: its node may be cached.
void remember_original_getnode(PyObject* getnode) noexcept;
// uuid._node changed: the node must be asked for again.
void forget_cached_node() noexcept;
// uuid.getnode is now `new_value` (null: deleted): no function but the module's
// own is trusted any more, and the node must be asked for again.
void getnode_rebound(PyObject* new_value) noexcept;
// The whole dictionary changed: getnode is asked on every use from now on.
void dictionary_replaced() noexcept;
// uuid._generate_time_safe is now `value` (borrowed; None means none), or gone.
void set_generate_time_safe_borrowed(PyObject* value) noexcept;
void clear_generate_time_safe() noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// The node cache as a dict, for the tests.
PyObject* node_cache_state() noexcept;
void set_node_cache(uint64_t node, bool cached, PyObject* trusted) noexcept;
}  // namespace testing
#endif

}  // namespace korvane
