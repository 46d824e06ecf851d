#include "patching.hpp"

#include "names.hpp"

namespace korvane {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Everything not named here is inherited from property by PyType_Ready.
PyTypeObject ROUTED_PROPERTY_TYPE = {
    // The macro brings its own comma, which clang-format does not see.
    // clang-format off
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "property",
    // clang-format on
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
};
#pragma GCC diagnostic pop

// The entry point each function had before korvane patched it, with the
// replacement it was given, kept for the life of the process: a call handed on
// finds it whatever uninstall() or user code did to the function since. Keyed
// by the function's address without a reference; a function freed while
// patched leaves its entry behind, and a later function at that address is
// taken for it only if it runs the same replacement, which means patch_function
// saved it anew.
struct SavedEntry {
    PyObject* function;
    VectorcallFn original;
    VectorcallFn replacement;
};

// Made once and kept for the process, under the interpreter lock.
struct Process {
    // The saved entries, in a table of open addressing by the function's address.
    SavedEntry* saved_entries = nullptr;
    size_t saved_capacity = 0;  // a power of two, at least twice the entries
    size_t saved_count = 0;
    // Whether ROUTED_PROPERTY_TYPE is ready, from its first use on.
    bool routed_property_ready = false;
};

Process PROCESS;

int ready_routed_property_type() noexcept {
    if (PROCESS.routed_property_ready) {
        return 0;
    }
    compat::inherit_property_layout(&ROUTED_PROPERTY_TYPE);
    if (PyType_Ready(&ROUTED_PROPERTY_TYPE) < 0) {
        return -1;
    }
    // PyType_Ready gives every type its own __doc__ (None here), which would
    // hide the property's docstring; without it the lookup reaches property's.
    PyObject* dict = PyType_GetDict(&ROUTED_PROPERTY_TYPE);
    if (dict == nullptr) {
        return -1;
    }
    int deleted = PyDict_DelItemString(dict, "__doc__");
    Py_DECREF(dict);
    // KeyError: there was none to hide. Anything else fails this call, and the
    // next one finds the type ready and deletes it then.
    if (deleted < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            return -1;
        }
        PyErr_Clear();
    }
    PyType_Modified(&ROUTED_PROPERTY_TYPE);
    PROCESS.routed_property_ready = true;
    return 0;
}

size_t saved_slot(const SavedEntry* table, size_t capacity, PyObject* function) noexcept {
    size_t mask = capacity - 1;
    // Objects are 16-byte aligned: the low bits say nothing.
    size_t slot = (reinterpret_cast<uintptr_t>(function) >> 4) * 0x9E3779B97F4A7C15u & mask;
    while (table[slot].function != nullptr && table[slot].function != function) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

const SavedEntry* find_saved_entry(PyObject* function) noexcept {
    if (PROCESS.saved_entries == nullptr) {
        return nullptr;
    }
    const SavedEntry& entry =
        PROCESS.saved_entries[saved_slot(PROCESS.saved_entries, PROCESS.saved_capacity, function)];
    return entry.function != nullptr ? &entry : nullptr;
}

// Makes room for one more entry. 0, or -1 with MemoryError set.
int reserve_saved_entry() noexcept {
    if (2 * (PROCESS.saved_count + 1) > PROCESS.saved_capacity) {
        size_t capacity = PROCESS.saved_capacity == 0 ? 64 : 2 * PROCESS.saved_capacity;
        auto* table = static_cast<SavedEntry*>(PyMem_RawCalloc(capacity, sizeof(SavedEntry)));
        if (table == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        for (size_t i = 0; i < PROCESS.saved_capacity; ++i) {
            if (PROCESS.saved_entries[i].function != nullptr) {
                table[saved_slot(table, capacity, PROCESS.saved_entries[i].function)] =
                    PROCESS.saved_entries[i];
            }
        }
        PyMem_RawFree(PROCESS.saved_entries);
        PROCESS.saved_entries = table;
        PROCESS.saved_capacity = capacity;
    }
    return 0;
}

// After reserve_saved_entry(), cannot fail.
void save_entry(PyObject* function, VectorcallFn original, VectorcallFn replacement) noexcept {
    SavedEntry& entry =
        PROCESS.saved_entries[saved_slot(PROCESS.saved_entries, PROCESS.saved_capacity, function)];
    PROCESS.saved_count += entry.function == nullptr ? 1 : 0;
    entry = {function, original, replacement};
}

}  // namespace

int route_property_loads(PyObject* property) noexcept {
    // Subclasses of property are not specialised anyway and may have a layout
    // of their own: only plain properties change type.
    if (!Py_IS_TYPE(property, &PyProperty_Type)) {
        return 0;
    }
    if (ready_routed_property_type() < 0) {
        return -1;
    }
    Py_SET_TYPE(property, &ROUTED_PROPERTY_TYPE);
    return 0;
}

void unroute_property_loads(PyObject* property) noexcept {
    if (Py_IS_TYPE(property, &ROUTED_PROPERTY_TYPE)) {
        Py_SET_TYPE(property, &PyProperty_Type);
    }
}

int patch_function(PyObject* function, VectorcallFn replacement) noexcept {
    VectorcallFn current = PyVectorcall_Function(function);
    if (current == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "korvane: function has no vectorcall slot");
        return -1;
    }
    // The attribute tells what an earlier install() patched; a Mock put under a
    // patched name makes one up, and is passed over as well.
    int saved = PyObject_HasAttrWithError(function, interned(Name::original_vectorcall));
    if (saved != 0) {
        return saved < 0 ? -1 : 0;
    }
    // Only a Python function object has the entry point that the swap writes; any
    // other callable is left exactly as it was.
    if (!PyFunction_Check(function)) {
        PyErr_Format(PyExc_TypeError, "korvane: cannot patch %R: not a Python function", function);
        return -1;
    }
    // Patched before, and the attribute was taken away since: the table still
    // holds the original, and the attribute is given back.
    const SavedEntry* entry = find_saved_entry(function);
    bool patched = entry != nullptr && current == entry->replacement;
    if (!patched && current == replacement) {
        // GCOVR_EXCL_START: only patch_function gives a function korvane's
        // entry point, and it saves the original first.
        PyErr_SetString(PyExc_RuntimeError,
                        "korvane: function runs korvane's code but its original entry point "
                        "was never saved");
        return -1;
        // GCOVR_EXCL_STOP
    }
    VectorcallFn original = patched ? entry->original : current;
    Ref capsule = Ref::steal(
        PyCapsule_New(reinterpret_cast<void*>(original), ORIGINAL_VECTORCALL_NAME, nullptr));
    if (!capsule || reserve_saved_entry() < 0 ||
        PyObject_SetAttr(function, interned(Name::original_vectorcall), capsule.get()) < 0) {
        return -1;
    }
    if (patched) {
        return 0;
    }
    save_entry(function, original, replacement);
    PyFunction_SetVectorcall(reinterpret_cast<PyFunctionObject*>(function), replacement);
    return 0;
}

int restore_function(PyObject* function) noexcept {
    // patch_function never swaps anything else, so there is no entry to put back.
    // Nor is the attribute asked for: a Mock put under a patched name while
    // installed makes one up, which is no capsule.
    if (!PyFunction_Check(function)) {
        return 0;
    }
    const SavedEntry* entry = find_saved_entry(function);
    if (entry == nullptr) {
        return 0;
    }
    // The attribute goes first, as it is the step that can fail: a function
    // left with its mark and without korvane's entry point would be passed
    // over by the next install().
    int saved = PyObject_HasAttrWithError(function, interned(Name::original_vectorcall));
    if (saved < 0 ||
        (saved == 1 && PyObject_DelAttr(function, interned(Name::original_vectorcall)) < 0)) {
        return -1;
    }
    // Only korvane's own replacement is taken back: an entry point that user
    // code or another tool set since stays.
    if (compat::function_entry(function) == entry->replacement) {
        PyFunction_SetVectorcall(reinterpret_cast<PyFunctionObject*>(function), entry->original);
    }
    return 0;
}

PyObject* call_original(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept {
    if (callable == nullptr) {
        // GCOVR_EXCL_START: the interpreter always passes the function it calls.
        PyErr_SetString(PyExc_TypeError, INVALID_ARGUMENTS);
        return nullptr;
        // GCOVR_EXCL_STOP
    }
    // The table, not the attribute: uninstall() takes the attribute away while
    // a call that began before it may still be on its way here.
    const SavedEntry* entry = find_saved_entry(callable);
    if (entry == nullptr) [[unlikely]] {
        // GCOVR_EXCL_START: a function runs a replacement only after
        // patch_function saved its entry, and the table only grows.
        PyErr_Format(PyExc_RuntimeError, "korvane: no saved original entry point for %R", callable);
        return nullptr;
        // GCOVR_EXCL_STOP
    }
    return entry->original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
