#include "constructor.hpp"

namespace korvane {

KORVANE_VECTORCALL(uuid_init_vectorcall) {
    return call_original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
