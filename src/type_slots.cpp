#include "type_slots.hpp"

#include "compare.hpp"
#include "instance.hpp"
#include "names.hpp"
#include "render.hpp"

namespace korvane {
namespace {

// The interpreter's generic slot function looks the method up along the
// class's MRO and calls it. korvane's slot calls the patched method's entry
// point with the method it would have found, so every call it does not settle
// still reaches uuid.py exactly as before. That holds only while the class
// still has the methods seen at attach time: assigning or deleting one of them
// on the class makes the interpreter recompute the slot, which replaces
// korvane's with the generic one, so user code always gets what it assigned.
enum class Method { hash, eq, lt, gt, le, ge, str, repr, count };

constexpr Name METHOD_NAMES[index(Method::count)] = {
    Name::hash, Name::eq, Name::lt, Name::gt, Name::le, Name::ge, Name::str, Name::repr,
};

const VectorcallFn METHOD_ENTRIES[index(Method::count)] = {
    uuid_hash_method_vectorcall, uuid_eq_vectorcall, uuid_lt_vectorcall,  uuid_gt_vectorcall,
    uuid_le_vectorcall,          uuid_ge_vectorcall, uuid_str_vectorcall, uuid_repr_vectorcall,
};

// The interpreter's own slot functions of UUID, saved when korvane's replaced
// them. They are generic (they work for any class by looking the method up),
// which is also what an instance of another class gets here: a subclass never
// shares korvane's shortcuts, since its methods may differ.
struct GenericSlots {
    allocfunc alloc = nullptr;
    destructor dealloc = nullptr;
    hashfunc hash = nullptr;
    richcmpfunc richcompare = nullptr;
    reprfunc str = nullptr;
    reprfunc repr = nullptr;
};

// What the slots keep from attach to detach, that is from install() to
// uninstall().
struct Installed {
    // The patched methods (owned), which the slots call through.
    PyObject* methods[index(Method::count)] = {};
    GenericSlots generic;
    // Whether korvane's deallocator is UUID's.
    bool dealloc_attached = false;
};

Installed INSTALLED;

// Whether releasing the object can run no code and free nothing else that
// refers back: an exact int, or a SafeUUID member, which the module keeps.
bool releases_plainly(PyObject* object) noexcept {
    return object == nullptr || PyLong_CheckExact(object) || object == LOADED.safe_uuid_unknown ||
           object == LOADED.safe_uuid_safe || object == LOADED.safe_uuid_unsafe;
}

// The same, asking first what the is_safe slot nearly always holds.
bool is_safe_releases_plainly(PyObject* object) noexcept {
    return object == LOADED.safe_uuid_unknown || releases_plainly(object);
}

// What freeing an instance takes at UUID's level: its weak references, its
// two slots, its memory and the reference to its class, in the order the
// interpreter's deallocator takes them for a class whose base is object.
// What korvane relies on in that deallocator is listed in compat.hpp.
[[gnu::always_inline]] inline void free_uuid_part(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (*compat::weak_reference_list(self) != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    Py_CLEAR(*int_slot(self));
    Py_CLEAR(*is_safe_slot(self));
    type->tp_free(self);
    Py_DECREF(type);
}

// The interpreter's deallocator for classes defined in Python handles what any
// such class may have: finalisers, a __dict__, resurrection, long chains of
// objects freeing each other. An instance of exactly UUID whose slots hold an
// int and a SafeUUID member has none of them, and is freed here without
// those checks.
void native_dealloc(PyObject* self) noexcept {
    PyTypeObject* cls = LOADED.uuid_type;
    if (!Py_IS_TYPE(self, cls)) {
        // The interpreter's deallocator of a subclass calls this as its base's:
        // it has done the subclass's own part, and leaves the release of the
        // subclass to a base that is itself a heap type, as UUID is.
        free_uuid_part(self);
        return;
    }
    if (cls->tp_finalize != nullptr || cls->tp_del != nullptr ||
        !releases_plainly(*int_slot(self)) || !is_safe_releases_plainly(*is_safe_slot(self))) {
        // This instance needs the interpreter's own deallocator, which works
        // its way to the first base with another deallocator: while it runs,
        // the class's deallocator must be the interpreter's, or it would come
        // back here. Code it runs may free other UUIDs that way too, or call
        // uninstall() or install(), whose choice then stands.
        cls->tp_dealloc = INSTALLED.generic.dealloc;
        INSTALLED.generic.dealloc(self);
        if (INSTALLED.dealloc_attached && cls->tp_dealloc == INSTALLED.generic.dealloc) {
            cls->tp_dealloc = native_dealloc;
        }
        return;
    }
    // Nearly always untracked (instance.cpp makes it so), and without weak
    // references.
    if (compat::collector_tracks(self)) {
        PyObject_GC_UnTrack(self);
    }
    if (*compat::weak_reference_list(self) != nullptr) {
        PyObject_ClearWeakRefs(self);
        // A callback may have called uninstall(), which emptied the free
        // lists for good: nothing is kept for them after that.
        if (!INSTALLED.dealloc_attached) {
            free_uuid_part(self);
            return;
        }
    }
    free_plain_uuid(self);
}

bool takes_shortcut(PyObject* self, Method method) noexcept {
    return Py_IS_TYPE(self, LOADED.uuid_type) && INSTALLED.methods[index(method)] != nullptr;
}

PyObject* call_method(Method method, PyObject* const* args, size_t count) noexcept {
    return METHOD_ENTRIES[index(method)](INSTALLED.methods[index(method)], args, count, nullptr);
}

Py_hash_t native_hash(PyObject* self) noexcept {
    if (!takes_shortcut(self, Method::hash)) {
        return INSTALLED.generic.hash(self);
    }
    // What the method's own entry point settles, without making an int of
    // the hash only for the interpreter to read it back.
    return uuid_hash(self);
}

PyObject* native_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (!takes_shortcut(self, Method::eq)) {
        return INSTALLED.generic.richcompare(self, other, op);
    }
    // Two instances of exactly UUID: what the method would settle, without
    // calling it. Anything else goes through the method's own entry point.
    if (Py_IS_TYPE(other, Py_TYPE(self)) && !LOADED.uuid_class_rebound) {
        if (std::optional<bool> holds = compare_values(self, other, op)) {
            return Py_NewRef(*holds ? Py_True : Py_False);
        }
    }
    PyObject* args[2] = {self, other};
    switch (op) {
        case Py_EQ:
            return call_method(Method::eq, args, 2);
        case Py_LT:
            return call_method(Method::lt, args, 2);
        case Py_GT:
            return call_method(Method::gt, args, 2);
        case Py_LE:
            return call_method(Method::le, args, 2);
        case Py_GE:
            return call_method(Method::ge, args, 2);
        default: {
            // UUID has no __ne__: object's inverts __eq__ unless that is
            // NotImplemented.
            Ref equal = Ref::steal(call_method(Method::eq, args, 2));
            if (equal.get() == Py_True || equal.get() == Py_False) {
                return Py_NewRef(equal.get() == Py_True ? Py_False : Py_True);
            }
            if (!equal || equal.get() == Py_NotImplemented) {
                return equal.release();
            }
            int truth = PyObject_IsTrue(equal.get());
            return truth < 0 ? nullptr : PyBool_FromLong(!truth);
        }
    }
}

PyObject* native_str(PyObject* self) noexcept {
    if (!takes_shortcut(self, Method::str)) {
        return INSTALLED.generic.str(self);
    }
    return call_method(Method::str, &self, 1);
}

PyObject* native_repr(PyObject* self) noexcept {
    if (!takes_shortcut(self, Method::repr)) {
        return INSTALLED.generic.repr(self);
    }
    return call_method(Method::repr, &self, 1);
}

// The class's method of that name when it is the patched one (new reference),
// or null; never leaves an error set.
PyObject* patched_method(PyTypeObject* cls, Method method) noexcept {
    Ref found = Ref::steal(compat::type_lookup(cls, interned(METHOD_NAMES[index(method)])));
    if (!found || !PyFunction_Check(found.get()) ||
        PyVectorcall_Function(found.get()) != METHOD_ENTRIES[index(method)]) {
        return nullptr;
    }
    return found.release();
}

// Whether the class has no __ne__ of its own, so that object's answers.
bool inherits_object_ne(PyTypeObject* cls) noexcept {
    Ref found = Ref::steal(compat::type_lookup(cls, interned(Name::ne)));
    Ref object_ne = Ref::steal(compat::type_lookup(&PyBaseObject_Type, interned(Name::ne)));
    return found && found.get() == object_ne.get();
}

void release_methods() noexcept {
    for (PyObject*& method : INSTALLED.methods) {
        replace_global(method, nullptr);
    }
}

// Only for the layout the deallocator knows: the two slots and weak
// references, object as the base, memory of the collector's.
bool frees_like_native(PyTypeObject* cls) noexcept {
    return cls->tp_base == &PyBaseObject_Type && compat::holds_slots_only(cls, 2) &&
           PyType_HasFeature(cls, Py_TPFLAGS_HAVE_GC) && cls->tp_free == PyObject_GC_Del &&
           compat::has_weak_reference_list(cls);
}

// Whether every comparison the slot may be asked for is a patched method, or
// object's __ne__, which inverts __eq__.
bool compares_natively(PyTypeObject* cls) noexcept {
    for (int method = index(Method::eq); method <= index(Method::ge); ++method) {
        if (INSTALLED.methods[method] == nullptr) {
            return false;
        }
    }
    return inherits_object_ne(cls);
}

// One slot of UUID's that korvane's function takes while attached: whether
// the class has korvane's there, and putting it there (saving the one it
// replaces in INSTALLED.generic) or back. `wanted` tells attach whether to take it.
struct SlotSwap {
    const char* name;
    bool (*is_native)(PyTypeObject* cls) noexcept;
    void (*attach)(PyTypeObject* cls) noexcept;
    void (*detach)(PyTypeObject* cls) noexcept;
    bool (*wanted)(PyTypeObject* cls) noexcept;
};

template <auto Slot, auto Native, auto Saved>
constexpr SlotSwap slot_swap(const char* name, bool (*wanted)(PyTypeObject*) noexcept) noexcept {
    return {
        name,
        [](PyTypeObject* cls) noexcept { return cls->*Slot == Native; },
        [](PyTypeObject* cls) noexcept {
            INSTALLED.generic.*Saved = cls->*Slot;
            cls->*Slot = Native;
        },
        [](PyTypeObject* cls) noexcept { cls->*Slot = INSTALLED.generic.*Saved; },
        wanted,
    };
}

const SlotSwap SLOT_SWAPS[] = {
    // Only in place of the interpreter's own, which it calls for any layout
    // it does not make untracked.
    slot_swap<&PyTypeObject::tp_alloc, allocate_empty_uuid, &GenericSlots::alloc>(
        "tp_alloc",
        [](PyTypeObject* cls) noexcept { return cls->tp_alloc == PyType_GenericAlloc; }),
    slot_swap<&PyTypeObject::tp_dealloc, native_dealloc, &GenericSlots::dealloc>("tp_dealloc",
                                                                                 frees_like_native),
    slot_swap<&PyTypeObject::tp_hash, native_hash, &GenericSlots::hash>(
        "tp_hash",
        [](PyTypeObject*) noexcept { return INSTALLED.methods[index(Method::hash)] != nullptr; }),
    slot_swap<&PyTypeObject::tp_richcompare, native_richcompare, &GenericSlots::richcompare>(
        "tp_richcompare", compares_natively),
    slot_swap<&PyTypeObject::tp_str, native_str, &GenericSlots::str>(
        "tp_str",
        [](PyTypeObject*) noexcept { return INSTALLED.methods[index(Method::str)] != nullptr; }),
    slot_swap<&PyTypeObject::tp_repr, native_repr, &GenericSlots::repr>(
        "tp_repr",
        [](PyTypeObject*) noexcept { return INSTALLED.methods[index(Method::repr)] != nullptr; }),
};

}  // namespace

void attach_type_slots() noexcept {
    PyTypeObject* cls = LOADED.uuid_type;
    if (cls == nullptr || !PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE)) {
        return;
    }
    release_methods();
    for (int method = 0; method < index(Method::count); ++method) {
        INSTALLED.methods[method] = patched_method(cls, static_cast<Method>(method));
    }
    for (const SlotSwap& swap : SLOT_SWAPS) {
        if (!swap.is_native(cls) && swap.wanted(cls)) {
            swap.attach(cls);
        }
    }
    INSTALLED.dealloc_attached = cls->tp_dealloc == native_dealloc;
}

void detach_type_slots() noexcept {
    PyTypeObject* cls = LOADED.uuid_type;
    if (cls != nullptr) {
        for (const SlotSwap& swap : SLOT_SWAPS) {
            if (swap.is_native(cls)) {
                swap.detach(cls);
            }
        }
    }
    INSTALLED.dealloc_attached = false;
    release_methods();
}

#ifdef KORVANE_TESTING
// GCOVR_EXCL_START: a test hook, counted as the hooks of testing.cpp are not.
PyObject* testing::native_type_slots(PyObject*, PyObject* cls) noexcept {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "expected a class");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref found = Ref::steal(PyList_New(0));
    if (!found) {
        return nullptr;
    }
    for (const SlotSwap& swap : SLOT_SWAPS) {
        if (!swap.is_native(type)) {
            continue;
        }
        Ref name = Ref::steal(PyUnicode_FromString(swap.name));
        if (!name || PyList_Append(found.get(), name.get()) < 0) {
            return nullptr;
        }
    }
    return found.release();
}
// GCOVR_EXCL_STOP
#endif

}  // namespace korvane
