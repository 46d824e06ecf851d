// Version 1 and 6 UUIDs: uuid1() and uuid6().
#pragma once

#include "patching.hpp"

#include <cstdint>

namespace korvane {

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
// Empties the node cache, as before the first load.
void forget_node_cache() noexcept;
}  // namespace testing
#endif

}  // namespace korvane
