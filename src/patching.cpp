#include "patching.hpp"

#include "names.hpp"

namespace korvane {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Everything not named here is inherited from property by PyType_Ready.
PyTypeObject ROUTED_PROPERTY_TYPE = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "property",
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
};
#pragma GCC diagnostic pop

int ready_routed_property_type() noexcept {
    static bool ready = false;
    if (ready) {
        return 0;
    }
    ROUTED_PROPERTY_TYPE.tp_base = &PyProperty_Type;
    ROUTED_PROPERTY_TYPE.tp_basicsize = PyProperty_Type.tp_basicsize;
    ROUTED_PROPERTY_TYPE.tp_traverse = PyProperty_Type.tp_traverse;
    ROUTED_PROPERTY_TYPE.tp_clear = PyProperty_Type.tp_clear;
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
    if (deleted < 0) {
        PyErr_Clear();
    }
    PyType_Modified(&ROUTED_PROPERTY_TYPE);
    ready = true;
    return 0;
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
    int saved = PyObject_HasAttrWithError(function, interned(NAME_ORIGINAL_VECTORCALL));
    if (saved != 0) {
        return saved;
    }
    // A function that already runs this replacement but lost its saved original
    // (user code deleted the attribute) must not save the replacement as its own
    // original: every call handed on would call itself until the C stack ran out.
    if (current == replacement) {
        PyErr_SetString(PyExc_RuntimeError,
                        "korvane: function runs korvane's code but its saved original "
                        "entry point was removed");
        return -1;
    }
    Ref capsule = Ref::steal(
        PyCapsule_New(reinterpret_cast<void*>(current), ORIGINAL_VECTORCALL_NAME, nullptr));
    if (!capsule) {
        return -1;
    }
    if (PyObject_SetAttr(function, interned(NAME_ORIGINAL_VECTORCALL), capsule.get()) < 0) {
        return -1;
    }
    // Only a Python function object has the entry point that the swap writes; any
    // other callable with an attribute dictionary is left exactly as it was.
    if (!PyFunction_Check(function)) {
        if (PyObject_DelAttr(function, interned(NAME_ORIGINAL_VECTORCALL)) < 0) {
            PyErr_Clear();
        }
        PyErr_Format(PyExc_TypeError, "korvane: cannot patch %R: not a Python function", function);
        return -1;
    }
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
    Ref capsule = Ref::steal(PyObject_GetAttr(function, interned(NAME_ORIGINAL_VECTORCALL)));
    if (!capsule) {
        PyErr_Clear();
        return 0;
    }
    void* original = PyCapsule_GetPointer(capsule.get(), ORIGINAL_VECTORCALL_NAME);
    capsule.reset();
    if (original == nullptr) {
        return -1;
    }
    PyFunction_SetVectorcall(reinterpret_cast<PyFunctionObject*>(function),
                             reinterpret_cast<VectorcallFn>(original));
    if (PyObject_DelAttr(function, interned(NAME_ORIGINAL_VECTORCALL)) < 0) {
        PyErr_Clear();
    }
    PyErr_Clear();
    return 0;
}

PyObject* call_original(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept {
    if (callable == nullptr) {
        PyErr_SetString(PyExc_TypeError, INVALID_ARGUMENTS);
        return nullptr;
    }
    // Interned, so that handing a call on costs a cached attribute lookup
    // rather than building the name from C text each time.
    PyObject* key = interned(NAME_ORIGINAL_VECTORCALL);
    VectorcallFn original = nullptr;
    // A function's own attributes live in its __dict__, which the generic
    // lookup would reach only after searching the function type; read it there
    // directly. A miss takes the generic lookup, which raises the exact error.
    PyObject* attributes =
        PyFunction_Check(callable) ? compat::function_attributes(callable) : nullptr;
    PyObject* found_capsule = nullptr;
    if (attributes != nullptr && PyDict_GetItemRef(attributes, key, &found_capsule) < 0) {
        return nullptr;
    }
    if (Ref capsule = Ref::steal(found_capsule)) {
        original = reinterpret_cast<VectorcallFn>(
            PyCapsule_GetPointer(capsule.get(), ORIGINAL_VECTORCALL_NAME));
    } else {
        Ref found = Ref::steal(PyObject_GetAttr(callable, key));
        if (!found) {
            return nullptr;
        }
        original = reinterpret_cast<VectorcallFn>(
            PyCapsule_GetPointer(found.get(), ORIGINAL_VECTORCALL_NAME));
    }
    if (original == nullptr) {
        return nullptr;
    }
    return original(callable, args, nargsf, kwnames);
}

}  // namespace korvane
