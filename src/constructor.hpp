// UUID.__init__: building UUIDs from text, bytes, fields or integers.
#pragma once

#include "patching.hpp"

namespace korvane {

// __init__.
extern const std::span<const Row> CONSTRUCTOR_ROWS;

// Calling the class itself: while installed, UUID(...) reaches __init__ without
// the argument tuple and keyword dictionary that type.__call__ needs.
void attach_class_call() noexcept;
void detach_class_call() noexcept;

#ifdef KORVANE_TESTING
namespace testing {
// For the test hooks: how often the class call was attached (once for each
// install() that got that far, and so may have spent one of UUID's version
// tags), and how often it found __init__ in its cache.
struct ClassCallCounts {
    unsigned long long attachments = 0;
    unsigned long long cache_hits = 0;
};
ClassCallCounts class_call_counts() noexcept;
}  // namespace testing
#endif

}  // namespace korvane
