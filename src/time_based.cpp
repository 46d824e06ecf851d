#include "time_based.hpp"

#include "instance.hpp"
#include "names.hpp"
#include "random_source.hpp"
#include "references.hpp"

#include <cstdint>
#include <ctime>
#include <optional>

namespace korvane {
namespace {

// 100-ns intervals from 1582-10-15 00:00:00 to 1970-01-01 00:00:00.
constexpr uint64_t GREGORIAN_TO_UNIX = 0x01B21DD213814000;
constexpr uint64_t NODE_MASK = (uint64_t{1} << 48) - 1;
constexpr uint32_t CLOCK_SEQ_MASK = 0x3fff;

enum class Version { one, six };

constexpr const char NODE_OUT_OF_RANGE[] = "field 6 out of range (need a 48-bit value)";

using Node = Result<uint64_t>;

enum class GetnodeMode { cacheable, ask_every_time };

// The fork generation the clock sequence was started in; none before its
// first use.
constexpr uint64_t NEVER_STARTED = UINT64_MAX;

// What uuid1() and uuid6() keep for the process, read and written under the
// interpreter lock.
struct Process {
    // The node cache: the node used for calls without one, and which getnode
    // functions may be trusted to give the same node on every call: the
    // module's own, seen at the first load, and one that agreed with
    // uuid._node when korvane asked it. The watcher on the module's
    // dictionary reports what a rebinding invalidates. getnode_mode says
    // whether the node may be served from default_node when it is ready, or
    // uuid.getnode (replaced, or the dictionary cleared) is to be asked on
    // every use.
    GetnodeMode getnode_mode = GetnodeMode::cacheable;
    uint64_t default_node = 0;
    bool default_node_ready = false;
    PyObject* original_getnode = nullptr;  // owned
    PyObject* trusted_getnode = nullptr;   // owned
    // The platform generator uuid.py's uuid1() prefers, or null; owned.
    PyObject* generate_time_safe = nullptr;
    // The clock sequence of calls that give none. Successive calls, of either
    // version and on any thread, take successive values, which keeps UUIDs of
    // one clock tick apart without comparing timestamps.
    uint16_t clock_seq_counter = 0;
    uint64_t clock_seq_started_in = NEVER_STARTED;
    // The latest timestamp given to a call with an explicit clock sequence.
    uint64_t last_explicit_timestamp = 0;
};

Process PROCESS;

// The value this thread last took from the platform generator. libuuid keeps
// its clock per thread and numbers the UUIDs of one microsecond 0 to 10 in
// 100-ns ticks, so the eleventh takes the next microsecond's first tick:
// called that fast, which uuid.py's own code never is and korvane's is, it
// hands its thread the same value twice in a row. A repeat of this value is
// asked for again.
thread_local u128 LAST_PLATFORM_VALUE = 0;

// uuid1 builds its value through the fields check, which refuses a node
// outside 48 bits; uuid6 keeps the low 48 bits of whatever it is given, as
// uuid.py does. 0, or -1 with the fields check's error set for a refused node.
int check_node(Version version, std::optional<u128> exact) noexcept {
    if (version == Version::one && (!exact || (*exact >> 48) != 0)) {
        PyErr_SetString(PyExc_ValueError, NODE_OUT_OF_RANGE);
        return -1;
    }
    return 0;
}

// The bound arguments; null for absent and for None alike.
struct Arguments {
    PyObject* node;
    PyObject* clock_seq;
};

constexpr Name PARAMETER_NAMES[] = {Name::node_field, Name::clock_seq};

std::optional<Arguments> bind_node_and_clock_seq(PyObject* const* args, size_t nargsf,
                                                 PyObject* kwnames) noexcept {
    PyObject* bound[2];
    if (!bind_arguments(args, positional_count(nargsf), kwnames, PARAMETER_NAMES, 2, bound)) {
        return std::nullopt;
    }
    auto given = [](PyObject* value) { return value == Py_None ? nullptr : value; };
    return Arguments{given(bound[0]), given(bound[1])};
}

// SafeUUID(flag), or unknown where that raises ValueError, as uuid1() has it;
// null with the error set for any other error. An int, which is what the
// platform generator gives, is mapped without the call: other objects may
// compare equal to a member's value (0.0) or run code of their own.
Ref safe_uuid_member(PyObject* flag) noexcept {
    if (PyLong_CheckExact(flag) || PyBool_Check(flag)) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(flag, &overflow);
        return Ref::borrow(overflow != 0 ? LOADED.safe_uuid_unknown
                           : value == 0  ? LOADED.safe_uuid_safe
                           : value == -1 ? LOADED.safe_uuid_unsafe
                                         : LOADED.safe_uuid_unknown);
    }
    Ref member = Ref::steal(PyObject_CallOneArg(LOADED.safe_uuid_type, flag));
    if (!member && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return Ref::borrow(LOADED.safe_uuid_unknown);
    }
    return member;
}

// One call of the platform generator, whose pair (borrowed from `result`) is
// returned when it has uuid.py's shape; hand_on for another shape, which
// uuid.py reports.
Result<Borrowed> call_generate_time_safe(Ref& result, u128& value) noexcept {
    // The call can rebind uuid._generate_time_safe and so release the global's reference.
    Ref function = Ref::borrow(PROCESS.generate_time_safe);
    result = Ref::steal(PyObject_CallNoArgs(function.get()));
    function.reset();
    if (!result) {
        return Result<Borrowed>::failed();
    }
    PyObject* pair = result.get();
    // uuid.py unpacks the result, which runs a tuple subclass's own __iter__.
    PyObject* bytes = PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2
                          ? PyTuple_GET_ITEM(pair, 0)
                          : nullptr;
    if (bytes == nullptr || !PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) != 16) {
        return Result<Borrowed>::hand_on();
    }
    value = load_big_endian(PyBytes_AS_STRING(bytes));
    return Result<Borrowed>::ready(pair);
}

// uuid1() when the platform generator exists: its 16 bytes as they are, but
// for a repeat of this thread's last value, for which it is asked once more.
Made uuid1_from_generate_time_safe() noexcept {
    Ref result;
    u128 value = 0;
    Result<Borrowed> pair = call_generate_time_safe(result, value);
    if (pair.outcome == Outcome::ready && value == LAST_PLATFORM_VALUE) {
        pair = call_generate_time_safe(result, value);
    }
    if (pair.outcome == Outcome::failed) {
        return Made::failed();
    }
    if (pair.outcome == Outcome::hand_on) {
        // uuid.py calls it again and raises its own error for the shape it finds.
        return Made::hand_on();
    }
    LAST_PLATFORM_VALUE = value;
    Ref is_safe = safe_uuid_member(PyTuple_GET_ITEM(pair.value, 1));
    result.reset();
    if (!is_safe) {
        return Made::failed();
    }
    return made(new_instance(LOADED.uuid_type, value, is_safe.get()));
}

// What the module's dictionary binds to `name`, as a new reference or null.
// A lookup that failed in a key's own comparison counts as none, since the
// cache only gains from what is found; an error that is no ordinary one stays
// set, and -1 is returned.
int bound_in_module(PyObject* name, Ref& found) noexcept {
    PyObject* value = nullptr;
    if (LOADED.dict != nullptr && PyDict_GetItemRef(LOADED.dict, name, &value) < 0) {
        if (!error_is_ordinary()) {
            return -1;
        }
        PyErr_Clear();
    }
    found = Ref::steal(value);
    return 0;
}

// Whether the module's dictionary still binds `name` to `object`: 1 or 0, or -1
// with an error set.
int still_bound(PyObject* name, PyObject* object) noexcept {
    Ref found;
    if (bound_in_module(name, found) < 0) {
        return -1;
    }
    return found.get() == object ? 1 : 0;
}

// Whether uuid._node names the same node: a getnode that agrees with the
// module's own cache is taken to be a stand-in that may be cached like it.
// 1 or 0, or -1 with an error set.
int agrees_with_module_node(uint64_t node) noexcept {
    Ref cached;
    if (bound_in_module(interned(Name::node_global), cached) < 0) {
        return -1;
    }
    if (!cached) {
        return 0;
    }
    std::optional<u128> value = pylong_to_u128(cached.get());
    return value && (static_cast<uint64_t>(*value) & NODE_MASK) == node ? 1 : 0;
}

// Out of line: once the node is cached, calls never come here.
[[gnu::noinline]] Node node_from_getnode(Version version) noexcept {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(LOADED.dict, interned(Name::getnode), &found);
    if (present < 0) {
        return Node::failed();
    }
    if (present == 0) {
        PyErr_SetString(PyExc_RuntimeError, "korvane: uuid.getnode is missing");
        return Node::failed();
    }
    // Held across the call, which can rebind uuid.getnode; compared afterwards.
    Ref getnode = Ref::steal(found);
    Ref result = Ref::steal(PyObject_CallNoArgs(getnode.get()));
    if (!result) {
        // uuid.py calls it again and lets the caller see what it raises.
        if (!error_allows_retry()) {
            return Node::failed();
        }
        PyErr_Clear();
        return Node::hand_on();
    }
    if (!PyLong_Check(result.get())) {
        return Node::hand_on();
    }
    if (check_node(version, pylong_to_u128(result.get())) < 0) {
        return Node::failed();
    }
    uint64_t node = PyLong_AsUnsignedLongLongMask(result.get()) & NODE_MASK;
    result.reset();

    PyObject* function = getnode.get();
    // A getnode rebound during the call has already reset the state through
    // the watcher; caching the old function's node would undo that.
    int bound = still_bound(interned(Name::getnode), function);
    if (bound <= 0) {
        return bound < 0 ? Node::failed() : Node::ready(node);
    }
    bool trusted = function == PROCESS.original_getnode || function == PROCESS.trusted_getnode;
    if (!trusted) {
        int agrees = agrees_with_module_node(node);
        if (agrees < 0) {
            return Node::failed();
        }
        if (agrees == 1) {
            replace_global(PROCESS.trusted_getnode, Py_NewRef(function));
            trusted = true;
        }
    }
    if (trusted) {
        PROCESS.default_node = node;
        PROCESS.default_node_ready = true;
        PROCESS.getnode_mode = GetnodeMode::cacheable;
    } else {
        PROCESS.getnode_mode = GetnodeMode::ask_every_time;
    }
    return Node::ready(node);
}

Node resolve_node(Version version, PyObject* node) noexcept {
    if (node == nullptr) {
        if (PROCESS.getnode_mode == GetnodeMode::cacheable && PROCESS.default_node_ready) {
            return Node::ready(PROCESS.default_node);
        }
        return node_from_getnode(version);
    }
    std::optional<u128> value = pylong_to_u128(node);
    if (!value) {
        return Node::hand_on();
    }
    if (check_node(version, value) < 0) {
        return Node::failed();
    }
    return Node::ready(static_cast<uint64_t>(*value) & NODE_MASK);
}

struct Clock {
    uint64_t timestamp;
    bool before_epoch;
};

// Failed, with OSError set as uuid.py's time.time_ns() raises it, when the
// clock cannot be read.
Result<Clock> read_clock() noexcept {
    std::optional<timespec> now = read_wall_clock();
    if (!now) {
        // GCOVR_EXCL_START: read_wall_clock() does not fail on Linux.
        PyErr_SetFromErrno(PyExc_OSError);
        return Result<Clock>::failed();
        // GCOVR_EXCL_STOP
    }
    // Unsigned arithmetic wraps to the right count for any time after 1582,
    // including the seconds before 1970, which are negative.
    uint64_t timestamp = static_cast<uint64_t>(now->tv_sec) * 10'000'000u +
                         static_cast<uint64_t>(now->tv_nsec) / 100 + GREGORIAN_TO_UNIX;
    return Result<Clock>::ready({timestamp, now->tv_sec < 0});
}

uint16_t next_clock_seq() noexcept {
    // The counter starts from a random value at its first use, and again in a
    // child of fork, which would otherwise walk the same sequence as its
    // parent and give the same UUIDs in the same clock tick.
    uint64_t generation = fork_generation();
    if (PROCESS.clock_seq_started_in != generation) [[unlikely]] {
        PROCESS.clock_seq_counter = static_cast<uint16_t>(random_u32());
        PROCESS.clock_seq_started_in = generation;
    }
    return static_cast<uint16_t>(PROCESS.clock_seq_counter++ & CLOCK_SEQ_MASK);
}

// A timestamp later than every one handed out before with an explicit clock
// sequence: such calls may repeat node and sequence, so only time separates them.
uint64_t reserve_explicit_timestamp(uint64_t now) noexcept {
    uint64_t last = PROCESS.last_explicit_timestamp;
    PROCESS.last_explicit_timestamp = now > last ? now : last + 1;
    return PROCESS.last_explicit_timestamp;
}

u128 layout(Version version, uint64_t timestamp, uint16_t clock_seq, uint64_t node) noexcept {
    u128 time_bits;
    if (version == Version::one) {
        time_bits = u128{timestamp & 0xffff'ffff} << 96 | u128{(timestamp >> 32) & 0xffff} << 80 |
                    u128{(timestamp >> 48) & 0xfff} << 64;
    } else {
        time_bits = u128{(timestamp >> 12) & 0xffff'ffff'ffff} << 80 | u128{timestamp & 0xfff}
                                                                           << 64;
    }
    return with_version(time_bits | u128{clock_seq & CLOCK_SEQ_MASK} << 48 | (node & NODE_MASK),
                        version == Version::one ? 1 : 6);
}

Made generate(Version version, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    std::optional<Arguments> bound = bind_node_and_clock_seq(args, nargsf, kwnames);
    if (!bound) {
        return Made::hand_on();
    }
    if (version == Version::one && PROCESS.generate_time_safe != nullptr &&
        bound->node == nullptr && bound->clock_seq == nullptr) {
        return uuid1_from_generate_time_safe();
    }
    // uuid.py reads the clock sequence before the node, so an unusable one is
    // handed on first: the caller then sees the error uuid.py reports for it.
    std::optional<u128> explicit_clock_seq;
    if (bound->clock_seq != nullptr) {
        explicit_clock_seq = pylong_to_u128(bound->clock_seq);
        if (!explicit_clock_seq) {
            return Made::hand_on();
        }
    }
    Node node = resolve_node(version, bound->node);
    if (node.outcome == Outcome::failed) {
        return Made::failed();
    }
    if (node.outcome == Outcome::hand_on) {
        return Made::hand_on();
    }
    Result<Clock> read = read_clock();
    if (read.outcome == Outcome::failed) {
        return Made::failed();
    }
    Clock clock = read.value;
    uint16_t clock_seq;
    uint64_t timestamp;
    if (explicit_clock_seq) {
        if (clock.before_epoch) {
            return Made::hand_on();
        }
        clock_seq = static_cast<uint16_t>(*explicit_clock_seq & CLOCK_SEQ_MASK);
        timestamp = reserve_explicit_timestamp(clock.timestamp);
    } else {
        clock_seq = next_clock_seq();
        timestamp = clock.timestamp;
    }
    return made(
        new_instance(LOADED.uuid_type, layout(version, timestamp, clock_seq, node.value), nullptr));
}

PyObject* uuid1_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    if (LOADED.uuid_class_rebound) [[unlikely]] {
        return call_original(callable, args, nargsf, kwnames);
    }
    return answer(generate(Version::one, args, nargsf, kwnames), callable, args, nargsf, kwnames);
}

PyObject* uuid6_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    if (LOADED.uuid_class_rebound) [[unlikely]] {
        return call_original(callable, args, nargsf, kwnames);
    }
    return answer(generate(Version::six, args, nargsf, kwnames), callable, args, nargsf, kwnames);
}

constexpr Row ROWS[] = {
    {.name = "uuid1", .replacement = uuid1_vectorcall, .reach = Reach::module_function},
    v6_to_v8_row("uuid6", uuid6_vectorcall, Reach::module_function),
};

}  // namespace

constinit const std::span<const Row> TIME_BASED_ROWS = ROWS;

PyObject* py_uuid6(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (load_uuid_references() < 0) {
        return nullptr;
    }
    return answer_own(generate(Version::six, args, static_cast<size_t>(nargs), kwnames),
                      INVALID_ARGUMENTS);
}

namespace {

// The module's own getnode, seen at the first load: its node may be cached.
void remember_original_getnode(PyObject* getnode) noexcept {
    if (PROCESS.original_getnode == nullptr) {
        PROCESS.original_getnode = Py_NewRef(getnode);
        PROCESS.getnode_mode = GetnodeMode::cacheable;
        PROCESS.default_node_ready = false;
    }
}

// uuid._node changed: the node must be asked for again.
void forget_cached_node() noexcept {
    PROCESS.default_node_ready = false;
}

// uuid.getnode is now `new_value` (null: deleted): no function but the module's
// own is trusted any more, and the node must be asked for again.
void getnode_rebound(PyObject* new_value) noexcept {
    PROCESS.default_node_ready = false;
    replace_global(PROCESS.trusted_getnode, nullptr);
    // Only the very function first seen may serve the cached node again: a
    // different function that looks the same may still behave differently.
    PROCESS.getnode_mode = new_value != nullptr && new_value == PROCESS.original_getnode
                               ? GetnodeMode::cacheable
                               : GetnodeMode::ask_every_time;
}

// The whole dictionary changed: getnode is asked on every use from now on.
void dictionary_replaced() noexcept {
    PROCESS.default_node_ready = false;
    replace_global(PROCESS.trusted_getnode, nullptr);
    PROCESS.getnode_mode = GetnodeMode::ask_every_time;
}

// uuid._generate_time_safe is now `value` (None means none), or gone (null).
void generate_time_safe_rebound(PyObject* value) noexcept {
    replace_global(PROCESS.generate_time_safe,
                   value != nullptr && value != Py_None ? Py_NewRef(value) : nullptr);
}

// What `dict` (or none) binds to _generate_time_safe. 0, or -1 with an error set.
int follow_generate_time_safe(PyObject* dict) noexcept {
    PyObject* found = nullptr;
    if (dict != nullptr &&
        PyDict_GetItemRef(dict, interned(Name::generate_time_safe), &found) < 0) {
        return -1;
    }
    Ref generate_time_safe = Ref::steal(found);
    generate_time_safe_rebound(generate_time_safe.get());
    return 0;
}

int dictionary_loaded(PyObject* dict) noexcept {
    if (follow_generate_time_safe(dict) < 0) {
        return -1;
    }
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(dict, interned(Name::getnode), &found);
    if (present < 0) {
        return -1;
    }
    if (present == 0) {
        PyErr_SetString(PyExc_RuntimeError, "korvane: uuid.getnode is missing");
        return -1;
    }
    Ref getnode = Ref::steal(found);
    remember_original_getnode(getnode.get());
    return 0;
}

void name_rebound(Name name, PyObject* value) noexcept {
    if (name == Name::node_global) {
        forget_cached_node();
    } else if (name == Name::getnode) {
        getnode_rebound(value);
    } else {
        generate_time_safe_rebound(value);
    }
}

int whole_dictionary_replaced(PyObject* source) noexcept {
    dictionary_replaced();
    return follow_generate_time_safe(source);
}

constexpr Name FOLLOWED[] = {Name::node_global, Name::getnode, Name::generate_time_safe};
constexpr DictionaryListener LISTENER = {
    FOLLOWED, dictionary_loaded, name_rebound, whole_dictionary_replaced, dictionary_replaced,
};

}  // namespace

void follow_uuid_dict() noexcept {
    listen_to_uuid_dict(LISTENER);
}

#ifdef KORVANE_TESTING
PyObject* testing::node_cache_state() noexcept {
    auto or_none = [](PyObject* object) { return object != nullptr ? object : Py_None; };
    return Py_BuildValue(
        "{s:i,s:O,s:K,s:O,s:O,s:O}", "getnode_mode", static_cast<int>(PROCESS.getnode_mode),
        "default_node_ready", PROCESS.default_node_ready ? Py_True : Py_False, "default_node",
        static_cast<unsigned long long>(PROCESS.default_node), "original_getnode",
        or_none(PROCESS.original_getnode), "trusted_getnode", or_none(PROCESS.trusted_getnode),
        "generate_time_safe", or_none(PROCESS.generate_time_safe));
}

void testing::forget_node_cache() noexcept {
    Process forgotten = PROCESS;
    PROCESS.getnode_mode = GetnodeMode::cacheable;
    PROCESS.default_node_ready = false;
    PROCESS.original_getnode = nullptr;
    PROCESS.trusted_getnode = nullptr;
    PROCESS.generate_time_safe = nullptr;
    Py_XDECREF(forgotten.original_getnode);
    Py_XDECREF(forgotten.trusted_getnode);
    Py_XDECREF(forgotten.generate_time_safe);
}

void testing::set_node_cache(uint64_t node, bool cached, PyObject* trusted) noexcept {
    PROCESS.default_node = node;
    PROCESS.default_node_ready = cached;
    replace_global(PROCESS.trusted_getnode,
                   trusted != nullptr && trusted != Py_None ? Py_NewRef(trusted) : nullptr);
}
#endif

}  // namespace korvane
