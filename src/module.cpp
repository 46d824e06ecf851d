// The korvane module as the interpreter sees it, and install()/uninstall(),
// the only places where korvane's code is attached to or detached from the
// function objects of the `uuid` module.
#include "accessors.hpp"
#include "compare.hpp"
#include "constructor.hpp"
#include "hex_parse.hpp"
#include "host.hpp"
#include "instance.hpp"
#include "name_based.hpp"
#include "names.hpp"
#include "patching.hpp"
#include "random_based.hpp"
#include "random_source.hpp"
#include "references.hpp"
#include "render.hpp"
#include "state.hpp"
#include "time_based.hpp"
#include "type_slots.hpp"

#include <atomic>
#include <cstring>
#include <span>
#include <utility>
#ifdef KORVANE_TESTING
#include "testing.hpp"
#endif

namespace korvane {
namespace {

// What this unit keeps for the process: set up once, never undone.
struct Process {
    // Whether the process-wide set-up of every unit is done (exec_module).
    bool ready = false;
    // Whether the fork hook is in place: it cannot be taken back. One of the
    // module's two lifecycle flags (with Installed::patched): atomic, read
    // with acquire and written with release ordering, so that what either
    // says holds for any reader, the lock held or not. Under the lock they
    // cost what plain loads and stores do.
    std::atomic<bool> at_fork_registered{false};
};

Process PROCESS;

// What install() makes and uninstall() ends, beside the parts the units keep
// (constructor.cpp, type_slots.cpp, random_source.cpp) and the rows' own
// functions, which carry their patches.
struct Installed {
    // Whether install() patched the module: the other lifecycle flag, atomic
    // as Process::at_fork_registered is.
    std::atomic<bool> patched{false};
    // Whether an install() or uninstall() stopped at a failure once it had
    // begun on the rows: some may be patched and others not, whatever
    // `patched` says, so the next call of either walks every row again
    // rather than trusting it.
    bool rows_in_doubt = false;
};

Installed INSTALLED;

// Every unit's rows. Each unit's span is constant-initialised, so this table
// can be made from them when the module loads.
const std::span<const Row> ROW_TABLES[] = {
    TIME_BASED_ROWS, NAME_BASED_ROWS, RANDOM_BASED_ROWS, CONSTRUCTOR_ROWS,
    STATE_ROWS,      COMPARE_ROWS,    RENDER_ROWS,       ACCESSOR_ROWS,
};

// The order install() patches the rows in and uninstall() restores them:
// uuid.py's module functions, UUID's methods, _from_int, then the property
// getters, each as uuid.py defines them. It decides which rows a failure
// midway leaves patched. Every name is one row's, and every row has one.
// clang-format off
constexpr const char* ROW_ORDER[] = {
    "uuid1", "uuid3", "uuid4", "uuid5", "uuid6", "uuid7", "uuid8",
    "__init__", "__getstate__", "__setstate__", "__eq__", "__lt__", "__gt__", "__le__",
    "__ge__", "__hash__", "__int__", "__repr__", "__setattr__", "__str__",
    "_from_int",
    "bytes", "bytes_le", "fields", "time_low", "time_mid", "time_hi_version",
    "clock_seq_hi_variant", "clock_seq_low", "time", "clock_seq", "node", "hex", "urn",
    "variant", "version",
};
// clang-format on

// The row of that name, or null with an error set: tests/test_module.py holds
// the order and the units' rows to each other, so that never happens.
const Row* row_named(const char* name) noexcept {
    for (std::span<const Row> rows : ROW_TABLES) {
        for (const Row& row : rows) {
            if (std::strcmp(row.name, name) == 0) {
                return &row;
            }
        }
    }
    PyErr_Format(PyExc_SystemError, "korvane: no row named %s", name);
    return nullptr;
}

// How a row's function is looked for, which decides the errors that mean "not
// there": a required row has to be there, so every error is the caller's. An
// optional row that the module lacks raises AttributeError, which means
// absent. uninstall() restores by name whatever it still finds: a name that no
// longer leads to a function, deleted or holding an object that raises an
// ordinary error, has nothing of korvane's left to restore. An error of
// another kind (a failed allocation among them) is never taken for absence,
// or a function would be left patched behind the caller's back.
enum class Lookup { required, optional, restoring };

bool means_absent(Lookup lookup) noexcept {
    switch (lookup) {
        case Lookup::required:
            return false;
        case Lookup::optional:
            return PyErr_ExceptionMatches(PyExc_AttributeError) != 0;
        case Lookup::restoring:
            return error_is_ordinary();
    }
    return false;
}

// The function a row names, and for a property the property holding it. Null
// with no error set when it is absent; null with the error set when the
// lookup failed.
Ref find_function(const Row& row, Lookup lookup, Ref* holder = nullptr) noexcept {
    PyObject* owner = row.reach == Reach::module_function
                          ? LOADED.module
                          : reinterpret_cast<PyObject*>(LOADED.uuid_type);
    Ref found = Ref::steal(PyObject_GetAttrString(owner, row.name));
    if (found && (row.reach == Reach::class_method || row.reach == Reach::property)) {
        Ref function = Ref::steal(PyObject_GetAttrString(
            found.get(), row.reach == Reach::property ? "fget" : "__func__"));
        if (holder != nullptr && function && row.reach == Reach::property) {
            *holder = std::move(found);
        }
        found = std::move(function);
    }
    if (!found && means_absent(lookup)) {
        PyErr_Clear();
    }
    return found;
}

// Whether a Python function found under a row's name is the standard
// library's own code for that row. A function that user code put there (a test
// double for uuid4, a subclass override, __repr__ rebound to __str__) keeps its
// own behaviour: the replacement would compute the standard result instead.
bool is_foreign_function(PyObject* function, const Row& row) noexcept {
    if (!PyFunction_Check(function)) {
        return false;  // not swappable at all: patch_function reports why
    }
    static constexpr char CLASS_PREFIX[] = "UUID.";
    const char* prefix = row.reach == Reach::module_function ? "" : CLASS_PREFIX;
    size_t prefix_length = std::strlen(prefix);
    size_t name_length = std::strlen(row.name);
    char expected[64];
    if (prefix_length + name_length >= sizeof expected) {
        return true;
    }
    std::memcpy(expected, prefix, prefix_length);
    std::memcpy(expected + prefix_length, row.name, name_length + 1);
    return PyUnicode_EqualToUTF8(compat::function_qualname(function), expected) != 1;
}

// One row patched: 0, or -1 with an error set.
int patch_row(const Row& row) noexcept {
    Ref property;
    Ref function =
        find_function(row, row.required ? Lookup::required : Lookup::optional, &property);
    if (!function) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (is_foreign_function(function.get(), row)) {
        return 0;
    }
    if (patch_function(function.get(), row.replacement) < 0) {
        return -1;
    }
    return property && route_property_loads(property.get()) < 0 ? -1 : 0;
}

// One row restored: 0, or -1 with an error set.
int restore_row(const Row& row) noexcept {
    Ref property;
    Ref function = find_function(row, Lookup::restoring, &property);
    if (!function && PyErr_Occurred()) {
        return -1;
    }
    if (function && restore_function(function.get()) < 0) {
        return -1;
    }
    if (property) {
        unroute_property_loads(property.get());
    }
    return 0;
}

// `step` on every row the running uuid.py defines, in ROW_ORDER, up to the
// first that fails.
int walk_rows(int (*step)(const Row&) noexcept) noexcept {
    for (const char* name : ROW_ORDER) {
        const Row* row = row_named(name);
        if (row == nullptr) {
            return -1;
        }
        if (row->in_uuid_py && step(*row) < 0) {
            return -1;
        }
    }
    return 0;
}

// os.register_at_fork(after_in_child=korvane.reseed_rng), once per process.
int register_fork_hook() noexcept {
    Ref os_module = Ref::steal(PyImport_ImportModule("os"));
    if (!os_module) {
        return -1;
    }
    Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os_module.get(), "register_at_fork"));
    os_module.reset();
    if (!register_at_fork) {
        // A platform without it has no fork to reseed after; any other error
        // fails install(), and the next one tries again.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        PROCESS.at_fork_registered.store(true, std::memory_order_release);
        return 0;
    }
    // The hook is the module's own function, fetched by name like any caller would.
    Ref korvane_module = Ref::steal(PyImport_ImportModule("korvane"));
    if (!korvane_module) {
        return -1;
    }
    Ref reseed = Ref::steal(PyObject_GetAttrString(korvane_module.get(), "reseed_rng"));
    korvane_module.reset();
    if (!reseed) {
        return -1;
    }
    Ref no_arguments = Ref::steal(PyTuple_New(0));
    Ref keywords = Ref::steal(PyDict_New());
    if (!no_arguments || !keywords ||
        PyDict_SetItemString(keywords.get(), "after_in_child", reseed.get()) < 0) {
        return -1;
    }
    Ref result =
        Ref::steal(PyObject_Call(register_at_fork.get(), no_arguments.get(), keywords.get()));
    if (!result) {
        return -1;
    }
    PROCESS.at_fork_registered.store(true, std::memory_order_release);
    return 0;
}

// Property loads that the interpreter already specialised call the getter's
// code directly, guarded by the class's version tag; a new tag sends them back
// through the entry points. A class gets only so many tags in a process, so a
// tag that nothing has asked for since the last change (0) is left alone.
// Nothing needs this after uninstall(): while installed, no property load can
// be specialised.
void invalidate_specialised_sites() noexcept {
    if (LOADED.uuid_type != nullptr && compat::type_version(LOADED.uuid_type) != 0) {
        PyType_Modified(LOADED.uuid_type);
    }
}

// A failure in install() or uninstall() leaves a state that the next call of
// either finishes, and installed() changes only once every row has: a
// function is patched or not (patch_function and restore_function change
// nothing when they fail), a property routed after its getter is patched is
// routed again by the next install(), and the class call and the type slots
// come and go in steps that cannot fail. The rows come first and the slots
// last on the way in, the other way round on the way out, because the slots
// call through the patched methods' entry points.
PyObject* py_install(PyObject*, PyObject*) noexcept {
    forget_random_getrandbits();
    if (INSTALLED.patched.load(std::memory_order_acquire) && !INSTALLED.rows_in_doubt) {
        Py_RETURN_NONE;
    }
    if (!PROCESS.at_fork_registered.load(std::memory_order_acquire) && register_fork_hook() < 0) {
        return nullptr;
    }
    if (load_uuid_references() < 0) {
        return nullptr;
    }
    // A failure below leaves the rows patched so far as they are: each carries its
    // saved original, the next install() passes over them and uninstall()
    // restores them.
    INSTALLED.rows_in_doubt = true;
    if (walk_rows(patch_row) < 0) {
        return nullptr;
    }
    attach_class_call();
    attach_type_slots();
    invalidate_specialised_sites();
    INSTALLED.rows_in_doubt = false;
    INSTALLED.patched.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

PyObject* py_uninstall(PyObject*, PyObject*) noexcept {
    forget_random_getrandbits();
    if (INSTALLED.patched.load(std::memory_order_acquire) || INSTALLED.rows_in_doubt) {
        // Before the methods lose their saved entry points, which korvane's
        // slots call through; the class call too, so that a failure below
        // leaves nothing in doubt but the rows.
        detach_type_slots();
        empty_free_lists();
        detach_class_call();
        INSTALLED.rows_in_doubt = true;
        if (walk_rows(restore_row) < 0) {
            return nullptr;
        }
        INSTALLED.rows_in_doubt = false;
        INSTALLED.patched.store(false, std::memory_order_release);
    }
    Py_RETURN_NONE;
}

PyObject* py_installed(PyObject*, PyObject*) noexcept {
    return PyBool_FromLong(INSTALLED.patched.load(std::memory_order_acquire));
}

// A METH_FASTCALL | METH_KEYWORDS function as the table's function type.
template <auto Function>
PyCFunction fastcall_keywords() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

PyMethodDef METHODS[] = {
    // Each docstring opens with the signature the interpreter shows to
    // inspect.signature() and help(), as the type stub has it.
    {"install", py_install, METH_NOARGS,
     "install($module, /)\n--\n\nInstall uuid vectorcall patches."},
    {"uninstall", py_uninstall, METH_NOARGS,
     "uninstall($module, /)\n--\n\nUninstall uuid vectorcall patches."},
    {"installed", py_installed, METH_NOARGS,
     "installed($module, /)\n--\n\nReturn whether uuid vectorcall patches are installed."},
    {"uuid6", fastcall_keywords<py_uuid6>(), METH_FASTCALL | METH_KEYWORDS,
     "uuid6($module, /, node=None, clock_seq=None)\n--\n\nGenerate a version 6 UUID."},
    {"uuid7", fastcall_keywords<py_uuid7>(), METH_FASTCALL | METH_KEYWORDS,
     "uuid7($module, /)\n--\n\nGenerate a version 7 UUID."},
    {"uuid8", fastcall_keywords<py_uuid8>(), METH_FASTCALL | METH_KEYWORDS,
     "uuid8($module, /, a=None, b=None, c=None)\n--\n\nGenerate a version 8 UUID."},
    {"reseed_rng", py_reseed_rng, METH_NOARGS,
     "reseed_rng($module, /)\n--\n\nReseed the module's native random number generator from "
     "the operating system."},
#ifdef KORVANE_TESTING
    {"_testing", testing::py_testing_module, METH_NOARGS,
     "Hooks into korvane's internals, present in test builds only."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// The globals hold objects of the interpreter that loaded the module; another
// interpreter would patch, or build instances of, classes that are not its
// own. There the package is made of the pure-Python module instead, which
// holds nothing of korvane's native state: its names replace the native
// functions before the import completes, so that nothing native is reachable
// from that interpreter, and it says why (NATIVE_REASON).
int take_pure_module(PyObject* module) noexcept {
    Ref pure = Ref::steal(PyImport_ImportModule("korvane._pure"));
    if (!pure) {
        return -1;
    }
    Ref done = Ref::steal(PyObject_CallMethod(pure.get(), "take_over", "Os", module,
                                              "module korvane does not support loading in "
                                              "subinterpreters"));
    return done ? 0 : -1;
}

// What korvane sets up for the process: the random source's hooks at thread
// exit and fork, the interned names, the text routines for this processor,
// and what the node cache hears of the uuid module's dictionary.
// Here, after the interpreter check, rather than in PyInit_korvane, which every
// interpreter that imports korvane runs: names interned there would belong to
// that interpreter, and the hooks would be registered from it.
// Once per process, as every part of it lives as long as the process; a part
// made before a failure is kept, and the next import makes the rest.
int prepare_process_state() noexcept {
    if (PROCESS.ready) {
        return 0;
    }
    if (prepare_random_source() < 0 || intern_names() < 0) {
        return -1;
    }
    choose_text_parser();
    choose_text_writers();
    choose_sha1_routine();
    follow_uuid_dict();
    PROCESS.ready = true;
    return 0;
}

// The release, as the package metadata names it, and that the native module
// is the one running, which the pure-Python module says of itself otherwise.
int exec_module(PyObject* module) noexcept {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return take_pure_module(module);
    }
    if (prepare_process_state() < 0 ||
        PyModule_AddStringConstant(module, "__version__", KORVANE_VERSION) < 0 ||
        PyModule_AddObjectRef(module, "NATIVE", Py_True) < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "NATIVE_REASON", Py_None);
}

// Any interpreter may import the package; only the main one gets the native
// module (exec_module), so the isolated ones, each with a lock of its own,
// can have it too.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The module is the package korvane itself (its __init__), which the
// interpreter prefers to the package's __init__.py beside it: a native import
// costs no more than a module of one file.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "korvane",
    "Vectorcall patches for stdlib uuid.",
    0,
    METHODS,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

#ifdef Py_TRACE_REFS
constexpr bool BUILT_TRACING_REFS = true;
#else
constexpr bool BUILT_TRACING_REFS = false;
#endif

// Everything korvane reads from objects assumes the layouts of the headers it
// was compiled with. Another minor version, a free-threaded build or one that
// traces references (two more fields in every object header) lays objects out
// otherwise, and the first call would crash, so the module refuses to load
// there (a 32-bit platform is refused when it is built). Only functions and borrowed references are
// used here: every macro that touches an object assumes the layout in question.
int refuse_other_interpreters() noexcept {
    const char* flags = "";
    if (PyObject* abiflags = PySys_GetObject("abiflags")) {
        flags = PyUnicode_AsUTF8AndSize(abiflags, nullptr);
        if (flags == nullptr) {
            return -1;
        }
    }
    bool free_threaded = false;
    for (const char* flag = flags; *flag != '\0'; ++flag) {
        free_threaded = free_threaded || *flag == 't';
    }
    bool tracing_refs = PySys_GetObject("getobjects") != nullptr;
    if ((Py_Version >> 16) == compat::BUILT_FOR_MINOR_VERSION && !free_threaded &&
        tracing_refs == BUILT_TRACING_REFS) {
        return 0;
    }
    PyErr_Format(PyExc_ImportError,
                 "korvane: needs CPython %d.%d with the global interpreter lock on a 64-bit "
                 "platform; this interpreter is %lu.%lu with ABI flags '%s'%s",
                 PY_MAJOR_VERSION, PY_MINOR_VERSION, Py_Version >> 24, (Py_Version >> 16) & 0xFF,
                 flags, tracing_refs ? ", tracing references" : "");
    return -1;
}

}  // namespace
}  // namespace korvane

PyMODINIT_FUNC PyInit_korvane(void) {
    using namespace korvane;
    if (refuse_other_interpreters() < 0) {
        return nullptr;
    }
    return PyModuleDef_Init(&MODULE_DEF);
}
