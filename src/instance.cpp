#include "instance.hpp"

#include "names.hpp"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif

#include <cassert>

namespace korvane {
namespace {

// --- Free lists ----------------------------------------------------------------
//
// Freeing a UUID and making the next one costs two trips through the
// allocator and the collector's count of objects each way. While installed,
// korvane's deallocator keeps the bodies of exactly UUID, and the five-digit
// ints that hold values from 2**120 up (255 in 256 random ones), and
// new_body() and u128_to_pylong() hand them out again, as the interpreter
// does with its own free lists:
// - a kept object is dead to the interpreter, and compat::new_reference()
//   gives a reused one its new life (count, debug reference total,
//   tracemalloc's traceback, the reference tracer's creation event);
// - a body keeps its reference to UUID, which references.cpp holds for the
//   process and which does not change once loaded, so that reuse need not
//   take one again; the reference tracer heard of its destruction in
//   _Py_Dealloc, before the deallocator;
// - an int is kept only when the instance held its last reference and no
//   reference tracer would miss its destruction; its tag stays that of five
//   positive digits, every one of which the builder writes;
// - both lists are bounded, and emptied at uninstall(), since what fills them
//   lives for one install(). A fork child keeps them: it inherits the blocks
//   as part of its own heap, and the lists are only touched under the
//   interpreter lock, which the thread that forks holds.
// Plain data under the interpreter lock: korvane runs in the main
// interpreter only.
struct FreeLists {
    static constexpr unsigned CAPACITY = 100;
    PyObject* bodies[CAPACITY];
    unsigned body_count;
    PyObject* ints[CAPACITY];
    unsigned int_count;
};

// What one install() makes in this unit.
struct Installed {
    FreeLists free_lists;
};

Installed INSTALLED = {};

// The ints kept: exact, positive, five digits.
constexpr unsigned KEPT_INT_DIGITS = 5;

// Under ASan, what the lists hold is out of bounds, so that a read or write
// through a pointer kept past an object's end is reported as one into freed
// memory would be. Elsewhere these are nothing.
inline void hide_kept(const void* start, size_t size) noexcept {
#ifdef ASAN_POISON_MEMORY_REGION
    ASAN_POISON_MEMORY_REGION(start, size);
#else
    (void)start;
    (void)size;
#endif
}

inline void show_kept(const void* start, size_t size) noexcept {
#ifdef ASAN_UNPOISON_MEMORY_REGION
    ASAN_UNPOISON_MEMORY_REGION(start, size);
#else
    (void)start;
    (void)size;
#endif
}

// A body's whole memory block, from its pre-header to its end; its class is
// given, since what a list holds cannot be read under ASan.
inline const char* body_block(PyObject* body, PyTypeObject* type) noexcept {
    return reinterpret_cast<const char*>(body) - compat::pre_header_size(type);
}

inline size_t body_block_size(PyTypeObject* type) noexcept {
    return compat::pre_header_size(type) + static_cast<size_t>(type->tp_basicsize);
}

bool keep_body(PyObject* body) noexcept {
    if (INSTALLED.free_lists.body_count == FreeLists::CAPACITY) {
        return false;
    }
    INSTALLED.free_lists.bodies[INSTALLED.free_lists.body_count++] = body;
    hide_kept(body_block(body, Py_TYPE(body)), body_block_size(Py_TYPE(body)));
    return true;
}

// A kept body of `type` with a new reference, untracked as a new one is and
// its fields left for new_body() to write; null when none is kept.
PyObject* reuse_body(PyTypeObject* type) noexcept {
    if (INSTALLED.free_lists.body_count == 0) {
        return nullptr;
    }
    PyObject* body = INSTALLED.free_lists.bodies[--INSTALLED.free_lists.body_count];
    show_kept(body_block(body, type), body_block_size(type));
    assert(Py_IS_TYPE(body, type));
    compat::reset_collector_header(body);
    compat::new_reference(body);
    return body;
}

bool keep_int(PyObject* integer) noexcept {
    if (!compat::KEEPS_OBJECTS_OUTSIDE_DEALLOC ||
        INSTALLED.free_lists.int_count == FreeLists::CAPACITY || Py_REFCNT(integer) != 1 ||
        !PyLong_CheckExact(integer) ||
        compat::long_tag(integer) != compat::positive_long_tag(KEPT_INT_DIGITS) ||
        compat::reference_tracer_installed()) {
        return false;
    }
    // The last reference, given up here as Py_DECREF would.
    compat::forget_reference_total();
    INSTALLED.free_lists.ints[INSTALLED.free_lists.int_count++] = integer;
    hide_kept(integer, compat::long_size(KEPT_INT_DIGITS));
    return true;
}

// A kept five-digit int with a new reference, its digits left for the caller
// to write; null when none is kept.
PyObject* reuse_int() noexcept {
    if (INSTALLED.free_lists.int_count == 0) {
        return nullptr;
    }
    PyObject* integer = INSTALLED.free_lists.ints[--INSTALLED.free_lists.int_count];
    show_kept(integer, compat::long_size(KEPT_INT_DIGITS));
    compat::new_reference(integer);
    return integer;
}

// The number of base 2**30 digits of a value: its bit length rounded up.
unsigned digit_count(u128 value) noexcept {
    uint64_t high = static_cast<uint64_t>(value >> 64);
    uint64_t low = static_cast<uint64_t>(value);
    unsigned bits = high != 0  ? 128 - static_cast<unsigned>(__builtin_clzll(high))
                    : low != 0 ? 64 - static_cast<unsigned>(__builtin_clzll(low))
                               : 0;
    return (bits + 29) / 30;
}

// Whether an instance of `type` holding these can be part of no reference
// cycle: one of exactly UUID (no __dict__, no slots of a subclass) whose slots
// hold an exact int and a SafeUUID member, neither of which refers to anything.
bool holds_only_atoms(PyTypeObject* type, PyObject* integer, PyObject* is_safe) noexcept {
    return type == LOADED.uuid_type && PyLong_CheckExact(integer) &&
           (is_safe == LOADED.safe_uuid_unknown || is_safe == LOADED.safe_uuid_safe ||
            is_safe == LOADED.safe_uuid_unsafe);
}

// Both slots are written before either old value is released, so that a
// finaliser run by the release sees a complete instance.
//
// An instance that can be in no cycle is left out of the collector's lists,
// as the interpreter does for tuples and dicts of atomic values: collections
// then never scan it. Only code that stores something else into its slots with
// object.__setattr__ could put it in a cycle (which would then leak, never
// crash); every store of korvane's tracks it again when it must.
void store_slots(PyObject* instance, PyObject* integer, PyObject* is_safe) noexcept {
    PyObject** int_place = int_slot(instance);
    PyObject** is_safe_place = is_safe_slot(instance);
    PyObject* old_int = *int_place;
    PyObject* old_is_safe = *is_safe_place;
    *int_place = integer;
    *is_safe_place = is_safe;
    if (holds_only_atoms(Py_TYPE(instance), integer, is_safe)) {
        PyObject_GC_UnTrack(instance);
    } else if (!PyObject_GC_IsTracked(instance)) {
        PyObject_GC_Track(instance);
    }
    Py_XDECREF(old_int);
    Py_XDECREF(old_is_safe);
}

// An untracked instance of a class whose instances hold UUID's two slots and
// nothing else but their weak-reference list (compat::holds_slots_only), so
// that every word of it is written here; its slots holding what is given
// (references taken over; null for empty).
PyObject* new_body(PyTypeObject* type, PyObject* integer, PyObject* is_safe) noexcept {
    PyObject* instance = reuse_body(type);
    if (instance == nullptr) {
        instance = compat::new_untracked_instance(type);
    }
    if (instance == nullptr) {
        Py_XDECREF(integer);
        Py_XDECREF(is_safe);
        return nullptr;
    }
    *int_slot(instance) = integer;
    *is_safe_slot(instance) = is_safe;
    if (compat::has_weak_reference_list(type)) {
        *compat::weak_reference_list(instance) = nullptr;
    }
    return instance;
}

PyObject* new_is_safe(PyObject* is_safe) noexcept {
    return Py_NewRef(is_safe != nullptr ? is_safe : LOADED.safe_uuid_unknown);
}

// An instance as object.__new__ makes it, tracked, holding what new_instance()
// is given. Out of line, so that the untracked path below needs no frame.
[[gnu::noinline]] PyObject* new_tracked_instance(PyTypeObject* cls, PyObject* integer,
                                                 PyObject* is_safe) noexcept {
    PyObject* instance = PyType_GenericAlloc(cls, 0);
    if (instance == nullptr) {
        Py_DECREF(integer);
        return nullptr;
    }
    store_slots(instance, integer, new_is_safe(is_safe));
    return instance;
}

// new_instance(), told whether `integer` (null: the error of making it) is an
// exact int.
[[gnu::always_inline]] inline PyObject* make_instance(PyTypeObject* cls, PyObject* integer,
                                                      bool exact_int, PyObject* is_safe) noexcept {
    if (integer == nullptr) {
        return nullptr;
    }
    // An instance that will hold only atoms is made untracked from the start,
    // where the class allocates the usual way; any other is made tracked.
    if (exact_int && allocates_generically(cls) && compat::holds_slots_only(cls, 2) &&
        cls == LOADED.uuid_type &&
        (is_safe == nullptr || holds_only_atoms(cls, integer, is_safe))) {
        return new_body(cls, integer, new_is_safe(is_safe));
    }
    return new_tracked_instance(cls, integer, is_safe);
}

// What uuid.py's text forms and properties read from the instance, on any
// supported version, beside int and is_safe: str(self) for repr() and urn;
// hex for str(), and bytes for hex, where its code has them so; bytes for
// bytes_le; the fields for fields, clock_seq, time and version;
// __getattribute__, through which each of those reads goes, and __getattr__,
// which answers a read of a slot left empty. A subclass
// overriding one where the running version does not read it only hands its
// calls on.
constexpr Name READ_FROM_THE_INSTANCE[] = {
    Name::str,
    Name::hex,
    Name::bytes,
    Name::time_low,
    Name::time_mid,
    Name::time_hi_version,
    Name::clock_seq_hi_variant,
    Name::clock_seq_low,
    Name::node_field,
    Name::variant,
    Name::version,
    Name::getattribute,
    Name::getattr,
};

// Whether every class from `type` up to UUID was laid out by the interpreter
// from its base, so that an instance of `type` holds UUID's slots at their
// offsets. The walk follows tp_base, the base a layout is made from.
bool inherits_uuid_layout(PyTypeObject* type, PyTypeObject* uuid_type) noexcept {
    for (PyTypeObject* step = type; step != uuid_type; step = step->tp_base) {
        if (step == nullptr ||
            !compat::laid_out_by_class_statement(step, LOADED.class_statement_dealloc)) {
            return false;
        }
    }
    return true;
}

// Whether the class finds `name` as exactly `expected`.
bool finds(PyTypeObject* type, Name name, PyObject* expected) noexcept {
    Ref found = Ref::steal(compat::type_lookup(type, interned(name)));
    return found.get() == expected;
}

// Whether the class finds the slot descriptors korvane resolved, and each of
// the names above where UUID finds it.
bool overrides_none_read(PyTypeObject* type, PyTypeObject* uuid_type) noexcept {
    if (LOADED.int_member == nullptr || !finds(type, Name::int_, LOADED.int_member) ||
        !finds(type, Name::is_safe, LOADED.is_safe_member)) {
        return false;
    }
    for (Name name : READ_FROM_THE_INSTANCE) {
        Ref uuids = Ref::steal(compat::type_lookup(uuid_type, interned(name)));
        if (!finds(type, name, uuids.get())) {
            return false;
        }
    }
    return true;
}

// The answer for each class version seen, so that the lookups run once per
// class and not once per call: a subclass that may not be read so, such as a
// C type of its own layout whose rows are compared with UUIDs, is asked about
// as often as one that may. A version is never given to another state of any
// class, and changing a class or any of its bases, UUID among them, takes its
// version away: an answer found here still holds.
struct SubclassAnswer {
    unsigned int version = 0;
    bool reads_by_value = false;
};

constexpr unsigned int SUBCLASS_ANSWER_ENTRIES = 8;

// What this unit keeps for the process, under the interpreter lock. The
// answers hold for the UUID class of the one load a process makes.
struct Process {
    SubclassAnswer subclass_answers[SUBCLASS_ANSWER_ENTRIES] = {};
#ifdef KORVANE_TESTING
    unsigned long long subclass_answer_hits = 0;
#endif
};

Process PROCESS;

SubclassAnswer& subclass_answer(unsigned int version) noexcept {
    return PROCESS.subclass_answers[version % SUBCLASS_ANSWER_ENTRIES];
}

// Counted in test builds only, for the test hooks.
inline void count_subclass_answer_hit() noexcept {
#ifdef KORVANE_TESTING
    ++PROCESS.subclass_answer_hits;
#endif
}

}  // namespace

PyObject* u128_to_pylong(u128 value) noexcept {
    uint64_t low = static_cast<uint64_t>(value);
    uint64_t high = static_cast<uint64_t>(value >> 64);
    uint32_t* digit = nullptr;
    unsigned count;
    PyObject* result;
    // Most values have five digits (all from 2**120 up), as the kept ints
    // do, whose tag already says so.
    if (high >> 56 != 0) {
        count = KEPT_INT_DIGITS;
        result = reuse_int();
        if (result != nullptr) {
            digit = compat::long_digits_to_write(result);
        } else {
            result = compat::new_long(count, &digit);
        }
    } else {
        count = digit_count(value);
        result = compat::new_long(count, &digit);
    }
    if (result == nullptr || count == 0) {
        return result;
    }
    // Every digit the value can have is computed without a loop; only the ones
    // the object has room for are stored.
    switch (count) {
        case 5:
            digit[4] = static_cast<uint32_t>(high >> 56);
            [[fallthrough]];
        case 4:
            digit[3] = static_cast<uint32_t>(high >> 26) & compat::DIGIT_MASK;
            [[fallthrough]];
        case 3:
            digit[2] = static_cast<uint32_t>(low >> 60 | high << 4) & compat::DIGIT_MASK;
            [[fallthrough]];
        case 2:
            digit[1] = static_cast<uint32_t>(low >> 30) & compat::DIGIT_MASK;
            [[fallthrough]];
        default:
            digit[0] = static_cast<uint32_t>(low) & compat::DIGIT_MASK;
    }
    return result;
}

PyObject* new_instance(PyTypeObject* cls, PyObject* integer, PyObject* is_safe) noexcept {
    if (integer == nullptr) {
        return nullptr;
    }
    return make_instance(cls, integer, PyLong_CheckExact(integer), is_safe);
}

PyObject* new_plain_uuid(PyObject* integer) noexcept {
    return make_instance(LOADED.uuid_type, integer, true, nullptr);
}

PyObject* allocate_empty_uuid(PyTypeObject* type, Py_ssize_t items) noexcept {
    if (type != LOADED.uuid_type || items != 0 || !compat::holds_slots_only(type, 2)) {
        return PyType_GenericAlloc(type, items);
    }
    return new_body(type, nullptr, nullptr);
}

bool subclass_reads_by_value(PyTypeObject* type) noexcept {
    unsigned int version = compat::type_version(type);
    if (version != 0 && subclass_answer(version).version == version) {
        count_subclass_answer_hit();
        return subclass_answer(version).reads_by_value;
    }
    PyTypeObject* uuid_type = LOADED.uuid_type;
    bool reads = PyType_IsSubtype(type, uuid_type) && inherits_uuid_layout(type, uuid_type) &&
                 overrides_none_read(type, uuid_type);
    // The lookups give the class a version if it had none; 0 means it is out
    // of versions, and then every call asks again.
    version = compat::type_version(type);
    if (version != 0) {
        subclass_answer(version) = {version, reads};
    }
    return reads;
}

int set_uuid_slots(PyObject* instance, PyObject* integer, PyObject* is_safe) noexcept {
    if (integer == nullptr) {
        return -1;
    }
    store_slots(instance, integer, new_is_safe(is_safe));
    return 0;
}

void free_plain_uuid(PyObject* self) noexcept {
    PyObject* integer = *int_slot(self);
    // A SafeUUID member or null: the module keeps the members.
    Py_XDECREF(*is_safe_slot(self));
    if (integer != nullptr && !keep_int(integer)) {
        Py_DECREF(integer);
    }
    if (!keep_body(self)) {
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    }
}

void empty_free_lists() noexcept {
    while (INSTALLED.free_lists.body_count != 0) {
        PyObject* body = INSTALLED.free_lists.bodies[--INSTALLED.free_lists.body_count];
        PyTypeObject* type = LOADED.uuid_type;
        show_kept(body_block(body, type), body_block_size(type));
        assert(Py_IS_TYPE(body, type));
        type->tp_free(body);
        Py_DECREF(type);
    }
    while (INSTALLED.free_lists.int_count != 0) {
        PyObject* integer = INSTALLED.free_lists.ints[--INSTALLED.free_lists.int_count];
        show_kept(integer, compat::long_size(KEPT_INT_DIGITS));
        PyLong_Type.tp_free(integer);
    }
}

#ifdef KORVANE_TESTING
unsigned long long testing::subclass_answer_hits() noexcept {
    return PROCESS.subclass_answer_hits;
}

void testing::forget_subclass_answers() noexcept {
    for (SubclassAnswer& answer : PROCESS.subclass_answers) {
        answer = {};
    }
}

testing::FreeListSizes testing::free_list_sizes() noexcept {
    return {INSTALLED.free_lists.body_count, INSTALLED.free_lists.int_count};
}
#endif

}  // namespace korvane
