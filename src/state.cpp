#include "state.hpp"

#include "instance.hpp"
#include "names.hpp"

#include <utility>

namespace korvane {
namespace {

// The SafeUUID member for a pickled "is_safe" entry. Pickles hold None, 0 or
// -1, or (written by Python 3.7) the member itself; those map to the cached
// members without a call. An entry that cannot be read or converted restores
// as unknown rather than failing the whole unpickling; an error that must not
// be lost (error_is_ordinary) is left set, and null returned.
Ref is_safe_from_state(PyObject* entry) noexcept {
    if (entry == nullptr || entry == Py_None) {
        return Ref::borrow(LOADED.safe_uuid_unknown);
    }
    if (entry == LOADED.safe_uuid_safe || entry == LOADED.safe_uuid_unsafe ||
        entry == LOADED.safe_uuid_unknown) {
        return Ref::borrow(entry);
    }
    // Whatever is not an int goes to SafeUUID first, as uuid.py has it, so that
    // an entry that it accepts (0.0, an int subclass equal to -1) gives the
    // same member; only what it refuses is read as an integer.
    if (!PyLong_CheckExact(entry) && !PyBool_Check(entry)) {
        Ref member = Ref::steal(PyObject_CallOneArg(LOADED.safe_uuid_type, entry));
        if (member || !error_is_ordinary()) {
            return member;
        }
        PyErr_Clear();
    }
    long value = PyLong_AsLong(entry);
    if (value == -1 && PyErr_Occurred()) {
        if (!error_is_ordinary()) {
            return Ref();
        }
        PyErr_Clear();
        return Ref::borrow(LOADED.safe_uuid_unknown);
    }
    return Ref::borrow(value == 0    ? LOADED.safe_uuid_safe
                       : value == -1 ? LOADED.safe_uuid_unsafe
                                     : LOADED.safe_uuid_unknown);
}

// Whether object.__new__(cls) accepts the class, as uuid.py's _from_int asks
// of it: the interpreter passes over the classes whose __new__ is written in
// Python and refuses a class whose first other __new__ is not object's, such
// as one made in C with a __new__ of its own. Each class passed is told by its
// own __new__: a class statement wraps it in a staticmethod, C gives a
// builtin, and a class without one has its base's. 1 or 0, or -1 with the
// error of a lookup set.
int object_new_accepts(PyTypeObject* cls) noexcept {
    for (PyTypeObject* step = cls; step != nullptr && step->tp_new != PyBaseObject_Type.tp_new;
         step = step->tp_base) {
        Ref dict = Ref::steal(PyType_GetDict(step));
        PyObject* own = nullptr;
        if (!dict || PyDict_GetItemRef(dict.get(), interned(Name::dunder_new), &own) < 0) {
            return -1;
        }
        Ref held = Ref::steal(own);
        if (held && !Py_IS_TYPE(held.get(), &PyStaticMethod_Type)) {
            return 0;
        }
    }
    return 1;
}

// uuid.py stores state['int'] before it reads the is_safe entry, so an error
// met there leaves the new int in the slot beside the old is_safe.
[[gnu::cold]] PyObject* keep_int_and_fail(PyObject* self, Ref integer) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    // Releasing the old int can run a finaliser, which must not meet the error.
    set_uuid_slots(self, integer.release(), *is_safe_slot(self));
    PyErr_SetRaisedException(error);
    return nullptr;
}

PyObject* uuid_getstate_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept {
    if (!plain_call(nargsf, kwnames, 1) || !reads_by_value(args[0])) {
        return call_original(callable, args, nargsf, kwnames);
    }
    PyObject* integer = *int_slot(args[0]);
    PyObject* is_safe = *is_safe_slot(args[0]);
    if (integer == nullptr || is_safe == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "korvane: UUID state slots are null");
        return nullptr;
    }
    // uuid.py asks `is_safe != SafeUUID.unknown`: for the members, None and
    // objects compared by identity, the identity test below; an object of a
    // type with comparisons of its own answers for itself.
    if (is_safe != LOADED.safe_uuid_unknown && is_safe != LOADED.safe_uuid_safe &&
        is_safe != LOADED.safe_uuid_unsafe && is_safe != Py_None &&
        Py_TYPE(is_safe)->tp_richcompare != PyBaseObject_Type.tp_richcompare) {
        return call_original(callable, args, nargsf, kwnames);
    }
    // Making the dictionary and storing a str key run no Python code, so both
    // slot objects are still what the slots hold until `value` is read below.
    Ref state = Ref::steal(PyDict_New());
    if (!state || PyDict_SetItem(state.get(), interned(Name::int_), integer) < 0) {
        return nullptr;
    }
    if (is_safe == LOADED.safe_uuid_unknown) {
        return state.release();
    }
    // Reading `value` runs Python code, which could replace the slot's object
    // and drop the last reference to it while it is being read.
    Ref held = Ref::borrow(is_safe);
    Ref value = Ref::steal(PyObject_GetAttr(held.get(), interned(Name::value)));
    if (!value || PyDict_SetItem(state.get(), interned(Name::is_safe), value.get()) < 0) {
        return nullptr;
    }
    return state.release();
}

PyObject* uuid_setstate_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept {
    // The original reads the state through state['int'], 'is_safe' in state
    // and state['is_safe'], which a dict subclass may override. Pickling and
    // copying hand over plain dicts, so only those are read natively.
    if (!plain_call(nargsf, kwnames, 2) || !reads_by_value(args[0]) ||
        !PyDict_CheckExact(args[1])) {
        return call_original(callable, args, nargsf, kwnames);
    }
    PyObject* self = args[0];
    PyObject* state = args[1];
    // Both entries are held by references of their own: a key comparison in the
    // lookup, or the entry's __index__ or the SafeUUID call below, runs Python
    // code that may change `state`.
    PyObject* found = nullptr;
    int has_int = PyDict_GetItemRef(state, interned(Name::int_), &found);
    Ref integer = Ref::steal(found);
    if (has_int < 0) {
        return nullptr;
    }
    if (has_int == 0) {
        return call_original(callable, args, nargsf, kwnames);
    }
    if (PyDict_GetItemRef(state, interned(Name::is_safe), &found) < 0) {
        return keep_int_and_fail(self, std::move(integer));
    }
    Ref entry = Ref::steal(found);
    Ref is_safe = is_safe_from_state(entry.get());
    if (!is_safe) {
        return keep_int_and_fail(self, std::move(integer));
    }
    set_uuid_slots(self, integer.release(), is_safe.get());
    Py_RETURN_NONE;
}

PyObject* uuid_setattr_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) noexcept {
    // uuid.py refuses every attribute of every instance, a subclass's too,
    // whatever the arguments hold, and code relies on it: an Enum with UUID
    // members cannot be made, since its members take attributes. A subclass
    // that wants attributes defines a __setattr__ of its own.
    if (!plain_call(nargsf, kwnames, 3)) {
        return call_original(callable, args, nargsf, kwnames);
    }
    PyErr_SetString(PyExc_TypeError, "UUID objects are immutable");
    return nullptr;
}

PyObject* uuid_from_int_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept {
    // A value that is not an int from 0 to 2**128 - 1 is the original's to
    // judge: its assert raises AssertionError(repr(value)), or lets the value
    // through when asserts are compiled out.
    if (!plain_call(nargsf, kwnames, 2) || !PyType_Check(args[0]) || !pylong_to_u128(args[1])) {
        return call_original(callable, args, nargsf, kwnames);
    }
    auto* cls = reinterpret_cast<PyTypeObject*>(args[0]);
    // Only a class that reads by value has the slots where uuid.py's
    // object.__setattr__ stores; a class that merely claims UUID through
    // __bases__ or __subclasscheck__ does not. What object.__new__ refuses
    // (abstract classes, a class with a __new__ of its own made in C) is left
    // to it as well.
    if (!class_reads_by_value(cls) || PyType_HasFeature(cls, Py_TPFLAGS_IS_ABSTRACT)) {
        return call_original(callable, args, nargsf, kwnames);
    }
    if (cls->tp_new != PyBaseObject_Type.tp_new) {
        int accepts = object_new_accepts(cls);
        if (accepts <= 0) {
            return accepts < 0 ? nullptr : call_original(callable, args, nargsf, kwnames);
        }
    }
    return new_instance(cls, Py_NewRef(args[1]), nullptr);
}

constexpr Row ROWS[] = {
    {.name = "__getstate__", .replacement = uuid_getstate_vectorcall, .reach = Reach::method},
    {.name = "__setstate__", .replacement = uuid_setstate_vectorcall, .reach = Reach::method},
    {.name = "__setattr__", .replacement = uuid_setattr_vectorcall, .reach = Reach::method},
    v6_to_v8_row("_from_int", uuid_from_int_vectorcall, Reach::class_method),
};

}  // namespace

constinit const std::span<const Row> STATE_ROWS = ROWS;

}  // namespace korvane
