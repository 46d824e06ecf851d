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
        return std::nullopt;  // GCOVR_EXCL_LINE: Linux fails it only for a bad address.
    }
    return now;
}

// uuid1() and uuid6().
extern const std::span<const Row> TIME_BASED_ROWS;

// korvane.uuid6(): the same code as the patched uuid.uuid6, with no original to
// hand unusual calls to.
PyObject* py_uuid6(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

// Registers the node cache and the platform generator to hear of the uuid
// module's dictionary; the module's initialisation calls it.
void follow_uuid_dict() noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// The node cache as a dict, for the tests.
PyObject* node_cache_state() noexcept;
void set_node_cache(uint64_t node, bool cached, PyObject* trusted) noexcept;
}  // namespace testing
#endif

}  // namespace korvane
