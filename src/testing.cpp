#include "testing.hpp"

#include "constructor.hpp"
#include "hex_parse.hpp"
#include "instance.hpp"
#include "name_based.hpp"
#include "random_based.hpp"
#include "random_source.hpp"
#include "references.hpp"
#include "render.hpp"
#include "time_based.hpp"
#include "type_slots.hpp"

#include <cstring>

namespace korvane::testing {
namespace {

// Gives the caller its own reference in both cases, None included, so the result can be returned
// or handed to a "N" format.
PyObject* new_or_none(PyObject* object) noexcept {
    return Py_NewRef(object != nullptr ? object : Py_None);
}

// An absent value becomes None instead of an exception, so a test can tell a declined conversion
// from an error.
PyObject* value_or_none(std::optional<u128> value) noexcept {
    return value ? u128_to_pylong(*value) : Py_NewRef(Py_None);
}

// Writes value only on success; callers must not read it after false, when ValueError is set.
// 2**128 - 1 is the largest int accepted.
bool to_u128(PyObject* integer, u128& value) noexcept {
    std::optional<u128> converted = pylong_to_u128(integer);
    if (!converted) {
        PyErr_SetString(PyExc_ValueError, "expected an int from 0 to 2**128 - 1");
        return false;
    }
    value = *converted;
    return true;
}

bool require_loaded_instance(PyObject* object) noexcept {
    if (LOADED.uuid_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "references not loaded");
        return false;
    }
    if (!reads_by_value(object)) {
        PyErr_SetString(PyExc_TypeError, "not a UUID instance");
        return false;
    }
    return true;
}

PyObject* load_references(PyObject*, PyObject*) noexcept {
    if (load_uuid_references() < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// korvane uninstalled, and what it read of the uuid module forgotten, as a
// first import finds it: the next use loads the module anew. What the
// process made once (the names, the saved entry points, the watcher, the
// random source) stays.
PyObject* forget_load_hook(PyObject*, PyObject*) noexcept {
    Ref korvane_module = Ref::steal(PyImport_ImportModule("korvane"));
    if (!korvane_module) {
        return nullptr;
    }
    Ref uninstalled = Ref::steal(PyObject_CallMethod(korvane_module.get(), "uninstall", nullptr));
    if (!uninstalled) {
        return nullptr;
    }
    forget_load();
    forget_node_cache();
    forget_subclass_answers();
    forget_random_getrandbits();
    Py_RETURN_NONE;
}

PyObject* state(PyObject*, PyObject*) noexcept {
    Ref state = Ref::steal(node_cache_state());
    if (!state) {
        return nullptr;
    }
    Ref rest = Ref::steal(
        Py_BuildValue("{s:L,s:L,s:i,s:I,s:N,s:N}", "int_slot_offset",
                      static_cast<long long>(LOADED.int_slot_offset), "is_safe_slot_offset",
                      static_cast<long long>(LOADED.is_safe_slot_offset), "watcher_id",
                      uuid_dict_watcher_id(), "highest_init_version", HIGHEST_INIT_VERSION,
                      "random_getrandbits", new_or_none(cached_random_getrandbits()), "uuid_type",
                      new_or_none(reinterpret_cast<PyObject*>(LOADED.uuid_type))));
    if (!rest || PyDict_Update(state.get(), rest.get()) < 0) {
        return nullptr;
    }
    return state.release();
}

// Stands in for the node resolution of uuid1(), which sets these.
PyObject* set_node_cache_hook(PyObject*, PyObject* args) noexcept {
    unsigned long long node;
    int ready;
    PyObject* trusted = nullptr;
    // "K" does no overflow check, so -1 arrives as 2**64 - 1. Without a third argument trusted
    // stays null, which clears the trusted getnode.
    if (!PyArg_ParseTuple(args, "Kp|O", &node, &ready, &trusted)) {
        return nullptr;
    }
    // GETNODE_MODE is left alone: a node marked ready here is served only while that mode is
    // cacheable.
    set_node_cache(node, ready != 0, trusted);
    Py_RETURN_NONE;
}

PyObject* reads_by_value_hook(PyObject*, PyObject* object) noexcept {
    return PyBool_FromLong(reads_by_value(object));
}

PyObject* read_int(PyObject*, PyObject* object) noexcept {
    if (!require_loaded_instance(object)) {
        return nullptr;
    }
    // None here means that the slot gave no usable value; a wrong object has already raised
    // TypeError.
    return value_or_none(read_uuid_int(object));
}

PyObject* to_u128_hook(PyObject*, PyObject* object) noexcept {
    return value_or_none(pylong_to_u128(object));
}

PyObject* from_u128(PyObject*, PyObject* integer) noexcept {
    u128 value;
    // Sends the int through both conversions, so what comes back should equal what went in.
    return to_u128(integer, value) ? u128_to_pylong(value) : nullptr;
}

PyObject* long_tag(PyObject*, PyObject* integer) noexcept {
    // METH_O passes on whatever object the caller gave, so the type is checked first. Subclasses
    // of int, bool among them, pass.
    if (!PyLong_Check(integer)) {
        PyErr_SetString(PyExc_TypeError, "expected an int");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(compat::long_tag(integer));
}

PyObject* allocate(PyObject*, PyObject* integer) noexcept {
    u128 value;
    if (LOADED.uuid_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "references not loaded");
        return nullptr;
    }
    return to_u128(integer, value) ? new_instance(LOADED.uuid_type, value, nullptr) : nullptr;
}

PyObject* set_slots(PyObject*, PyObject* args) noexcept {
    PyObject* instance;
    PyObject* integer;
    PyObject* is_safe = Py_None;
    int keep_object = 0;
    // Parsing comes first because instance is unset until it succeeds.
    if (!PyArg_ParseTuple(args, "OO|Op", &instance, &integer, &is_safe, &keep_object) ||
        !require_loaded_instance(instance)) {
        return nullptr;
    }
    // None and an omitted argument both become null, so this hook cannot store None itself as
    // is_safe.
    PyObject* safe = is_safe == Py_None ? nullptr : is_safe;
    u128 value;
    // With keep_object the very object passed goes into the slot, with no type or range check,
    // which lets a test plant unusual values. Otherwise a new int is built from the 128-bit value,
    // and a failed conversion leaves held null with the error set.
    PyObject* held = keep_object               ? Py_NewRef(integer)
                     : to_u128(integer, value) ? u128_to_pylong(value)
                                               : nullptr;
    if (set_uuid_slots(instance, held, safe) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* random_bytes(PyObject*, PyObject* count) noexcept {
    Py_ssize_t size = PyLong_AsSsize_t(count);
    if (size < 0) {
        // PyLong_AsSsize_t returns -1 both for an error and for a real -1, so the error indicator
        // decides: a count of -5 gives empty bytes, an unconvertible one raises.
        return PyErr_Occurred() ? nullptr : PyBytes_FromStringAndSize(nullptr, 0);
    }
    PyObject* result = PyBytes_FromStringAndSize(nullptr, size);
    if (result != nullptr) {
        // Writing into a bytes object is allowed here only because it is new and no other code has
        // seen it.
        random_fill(PyBytes_AS_STRING(result), static_cast<size_t>(size));
    }
    return result;
}

PyObject* os_random_fault(PyObject*, PyObject* code) noexcept {
    long fault = PyLong_AsLong(code);
    // -1 is also a valid code, so it counts as a failure only with an error set.
    if (fault == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    OS_RANDOM_FAULT = static_cast<int>(fault);
    Py_RETURN_NONE;
}

PyObject* set_uuid7_position_hook(PyObject*, PyObject* args) noexcept {
    unsigned long long millisecond;
    unsigned long long counter;
    if (!PyArg_ParseTuple(args, "KK", &millisecond, &counter)) {
        return nullptr;
    }
    set_uuid7_position(millisecond, counter);
    Py_RETURN_NONE;
}

PyObject* getrandbits(PyObject*, PyObject*) noexcept {
    // The lookup returns a borrowed reference, and the interpreter will release what it gets, so
    // one is added; null passes through.
    return Py_XNewRef(random_getrandbits_borrowed());
}

// The kinds of routine by name: the portable one, and the AVX2, SHA-NI, NEON
// and aarch64 SHA-1 ones where korvane compiles them and the processor has
// them (text_routines() lists the ones it runs).
constexpr struct {
    const char* name;
    Routine routine;
} ROUTINES[] = {{"portable", Routine::portable},
                {"avx2", Routine::avx2},
                {"sha_ni", Routine::sha_ni},
                {"neon", Routine::neon},
                {"arm_sha1", Routine::arm_sha1}};

bool routine_named(const char* name, Routine& routine) noexcept {
    for (const auto& entry : ROUTINES) {
        // A known name whose routine the processor cannot run is treated like an unknown one, so
        // running it never gets as far as an illegal instruction. routine is written only on
        // success.
        if (std::strcmp(entry.name, name) == 0 && routine_available(entry.routine)) {
            routine = entry.routine;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "no routine %s on this processor", name);
    return false;
}

PyObject* chacha20(PyObject*, PyObject* args) noexcept {
    Py_buffer key;
    Py_buffer nonce;
    unsigned int counter;
    const char* name;
    if (!PyArg_ParseTuple(args, "y*Iy*s", &key, &counter, &nonce, &name)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    uint8_t blocks[64 * CHACHA20_BLOCKS_PER_CALL];
    Routine routine;
    if (key.len != 32 || nonce.len != 12) {
        PyErr_SetString(PyExc_ValueError, "key must be 32 bytes and nonce 12");
    } else if (routine_named(name, routine)) {
        chacha20_blocks(routine, static_cast<const uint8_t*>(key.buf), counter,
                        static_cast<const uint8_t*>(nonce.buf), blocks);
        result = PyBytes_FromStringAndSize(reinterpret_cast<char*>(blocks), sizeof blocks);
    }
    PyBuffer_Release(&key);
    PyBuffer_Release(&nonce);
    return result;
}

PyObject* generator_addresses_hook(PyObject*, PyObject*) noexcept {
    const void* found;
    const void* stored;
    generator_addresses(found, stored);
    return Py_BuildValue("(kk)", reinterpret_cast<uintptr_t>(found),
                         reinterpret_cast<uintptr_t>(stored));
}

PyObject* text_routines(PyObject*, PyObject*) noexcept {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return nullptr;
    }
    for (const auto& entry : ROUTINES) {
        if (routine_available(entry.routine)) {
            Ref name = Ref::steal(PyUnicode_FromString(entry.name));
            // The list takes its own reference, so name may drop its one at the end of each round.
            if (!name || PyList_Append(names.get(), name.get()) < 0) {
                return nullptr;
            }
        }
    }
    return names.release();
}

const char* routine_name(Routine routine) noexcept {
    for (const auto& entry : ROUTINES) {
        if (entry.routine == routine) {
            return entry.name;
        }
    }
    // Reached only for a routine without an entry in ROUTINES; a new one needs a row there to be
    // named.
    return "?";
}

// The routines that module initialisation chose, by what they do.
PyObject* routines_in_use(PyObject*, PyObject*) noexcept {
    return Py_BuildValue("{s:s,s:s,s:s,s:s}", "parse", routine_name(text_parser_in_use()), "write",
                         routine_name(text_writers_in_use()), "chacha20",
                         routine_name(chacha20_routine_in_use()), "sha1",
                         routine_name(sha1_routine_in_use()));
}

// name_digest(version, namespace_int, name, routine): the whole MD5 (3) or
// SHA-1 (5) digest that uuidN(namespace, name) is made from, or None where it
// hands the name on.
PyObject* name_digest_hook(PyObject*, PyObject* args) noexcept {
    int version;
    PyObject* namespace_int;
    PyObject* name;
    const char* routine_label;
    Routine routine;
    u128 namespace_value;
    if (!PyArg_ParseTuple(args, "iOOs", &version, &namespace_int, &name, &routine_label) ||
        !routine_named(routine_label, routine) || !to_u128(namespace_int, namespace_value)) {
        return nullptr;
    }
    if (version != 3 && version != 5) {
        PyErr_SetString(PyExc_ValueError, "version must be 3 or 5");
        return nullptr;
    }
    if (routine == Routine::avx2) {
        PyErr_SetString(PyExc_ValueError, "no SHA-1 routine avx2");
        return nullptr;
    }
    return name_digest(version, namespace_value, name, routine);
}

// parse_uuid_text_with(routine, text): the value, or None.
PyObject* parse_text(PyObject*, PyObject* args) noexcept {
    PyObject* text;
    const char* name;
    Routine routine;
    if (!PyArg_ParseTuple(args, "Os", &text, &name) || !routine_named(name, routine)) {
        return nullptr;
    }
    return value_or_none(parse_uuid_text_with(routine, text));
}

// write_uuid_text_with(routine, value, hyphenated): the 32 or 36 characters.
PyObject* write_text(PyObject*, PyObject* args) noexcept {
    PyObject* integer;
    int hyphenated;
    const char* name;
    Routine routine;
    u128 value;
    if (!PyArg_ParseTuple(args, "Ops", &integer, &hyphenated, &name) ||
        !routine_named(name, routine) || !to_u128(integer, value)) {
        return nullptr;
    }
    // Sized for the longer form, 32 hex digits and 4 hyphens, with no room for a terminator; hence
    // the explicit length below.
    char out[36];
    write_uuid_text_with(routine, value, hyphenated != 0, out);
    return PyUnicode_FromStringAndSize(out, hyphenated ? 36 : 32);
}

// How often korvane's version-keyed caches answered, and how often install()
// attached the class call: a class out of version tags never hits them.
PyObject* cache_counts(PyObject*, PyObject*) noexcept {
    ClassCallCounts class_call = class_call_counts();
    return Py_BuildValue("{s:K,s:K,s:K}", "installs", class_call.attachments, "class_call_hits",
                         class_call.cache_hits, "subclass_answer_hits", subclass_answer_hits());
}

// How many bodies and ints korvane's free lists keep.
PyObject* free_list_sizes_hook(PyObject*, PyObject*) noexcept {
    FreeListSizes sizes = free_list_sizes();
    return Py_BuildValue("(II)", sizes.bodies, sizes.ints);
}

// What a reference tracer counted, by event (0 a creation, 1 a destruction,
// as PyRefTracer_CREATE and PyRefTracer_DESTROY are): instances of exactly
// UUID, and exact ints. An int is told apart by its type alone: a new one's
// digits and tag may not be written yet when its creation is reported.
struct TracedEvents {
    unsigned long long uuids[2];
    unsigned long long ints[2];
};

TracedEvents TRACED = {};

// The tracer, which the tests set with ctypes where the interpreter has the
// API (3.13+). It makes no object, as a tracer must not.
int count_traced_event(PyObject* object, int event, void*) noexcept {
    if (event != 0 && event != 1) {
        return 0;
    }
    if (Py_IS_TYPE(object, LOADED.uuid_type)) {
        ++TRACED.uuids[event];
    } else if (PyLong_CheckExact(object)) {
        ++TRACED.ints[event];
    }
    return 0;
}

PyObject* reference_tracer(PyObject*, PyObject*) noexcept {
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(count_traced_event));
}

// The counts so far, as {"uuid": (created, destroyed), "int": (...)}, and
// counting anew.
PyObject* traced_events(PyObject*, PyObject*) noexcept {
    TracedEvents seen = TRACED;
    TRACED = {};
    return Py_BuildValue("{s:(KK),s:(KK)}", "uuid", seen.uuids[0], seen.uuids[1], "int",
                         seen.ints[0], seen.ints[1]);
}

// Whether korvane was built with AddressSanitizer.
PyObject* sanitized(PyObject*, PyObject*) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    Py_RETURN_TRUE;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    Py_RETURN_TRUE;
#else
    Py_RETURN_FALSE;
#endif
#else
    Py_RETURN_FALSE;
#endif
}

// Makes an instance of exactly UUID as the generators do, drops it, and reads
// a word through the pointer left over: of the instance ("uuid") or of its
// int ("int"). Only for AddressSanitizer to report: the word read is gone.
PyObject* read_after_free(PyObject*, PyObject* kind) noexcept {
    bool of_int = PyUnicode_Check(kind) && PyUnicode_EqualToUTF8(kind, "int");
    if (!of_int && !(PyUnicode_Check(kind) && PyUnicode_EqualToUTF8(kind, "uuid"))) {
        PyErr_SetString(PyExc_ValueError, "expected 'uuid' or 'int'");
        return nullptr;
    }
    if (LOADED.uuid_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "references not loaded");
        return nullptr;
    }
    PyObject* instance = new_plain_uuid(u128_to_pylong(~u128{0}));
    if (instance == nullptr) {
        return nullptr;
    }
    auto* word = reinterpret_cast<volatile uintptr_t*>(of_int ? *int_slot(instance) : instance);
    Py_DECREF(instance);
    return PyLong_FromSize_t(word[1]);
}

PyMethodDef HOOKS[] = {
    {"load_references", load_references, METH_NOARGS, nullptr},
    {"forget_load", forget_load_hook, METH_NOARGS, nullptr},
    {"state", state, METH_NOARGS, nullptr},
    {"set_node_cache", set_node_cache_hook, METH_VARARGS, nullptr},
    {"reads_by_value", reads_by_value_hook, METH_O, nullptr},
    {"read_uuid_int", read_int, METH_O, nullptr},
    {"pylong_to_u128", to_u128_hook, METH_O, nullptr},
    {"u128_to_pylong", from_u128, METH_O, nullptr},
    {"long_tag", long_tag, METH_O, nullptr},
    {"allocate_uuid", allocate, METH_O, nullptr},
    {"set_uuid_slots", set_slots, METH_VARARGS, nullptr},
    {"random_bytes", random_bytes, METH_O, nullptr},
    {"os_random_fault", os_random_fault, METH_O, nullptr},
    {"random_getrandbits", getrandbits, METH_NOARGS, nullptr},
    {"set_uuid7_position", set_uuid7_position_hook, METH_VARARGS, nullptr},
    {"chacha20_blocks", chacha20, METH_VARARGS, nullptr},
    {"generator_addresses", generator_addresses_hook, METH_NOARGS, nullptr},
    {"native_type_slots", native_type_slots, METH_O, nullptr},
    {"text_routines", text_routines, METH_NOARGS, nullptr},
    {"routines_in_use", routines_in_use, METH_NOARGS, nullptr},
    {"name_digest", name_digest_hook, METH_VARARGS, nullptr},
    {"parse_uuid_text", parse_text, METH_VARARGS, nullptr},
    {"write_uuid_text", write_text, METH_VARARGS, nullptr},
    {"cache_counts", cache_counts, METH_NOARGS, nullptr},
    {"free_list_sizes", free_list_sizes_hook, METH_NOARGS, nullptr},
    {"reference_tracer", reference_tracer, METH_NOARGS, nullptr},
    {"traced_events", traced_events, METH_NOARGS, nullptr},
    {"sanitized", sanitized, METH_NOARGS, nullptr},
    {"read_after_free", read_after_free, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* py_testing_module(PyObject*, PyObject*) noexcept {
    // PyModule_New does not enter the module in sys.modules, so each call builds a separate one;
    // if adding the functions fails, Ref drops it.
    Ref module = Ref::steal(PyModule_New("korvane._testing"));
    if (!module || PyModule_AddFunctions(module.get(), HOOKS) < 0) {
        return nullptr;
    }
    return module.release();
}

}  // namespace korvane::testing
