// Everything korvane assumes about the interpreter that changes from one
// CPython version to the next, written once. No other unit tests
// PY_VERSION_HEX; each entry says what to re-check when a new CPython comes.
//
// Supported: CPython 3.12 to 3.15 with the global interpreter lock, 64-bit.
// 3.11 and older lack PyFunction_SetVectorcall and dictionary watchers, both of
// which korvane is built on.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <structmember.h>

#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x03100000
#error "korvane supports CPython 3.12 to 3.15"
#endif
#ifdef Py_GIL_DISABLED
#error "korvane needs a CPython build with the global interpreter lock"
#endif
// Re-check: none, every layout korvane reads assumes 8-byte pointers.
static_assert(sizeof(void*) == 8, "korvane needs a 64-bit platform");

// --- Public APIs that arrived after 3.12 --------------------------------------
// Each stand-in behaves as the later API does for the arguments korvane passes.

#if PY_VERSION_HEX < 0x030D0000
// Re-check: none, PyDict_GetItemRef is public from 3.13.
inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) noexcept {
    PyObject* item = PyDict_GetItemWithError(dict, key);
    *result = Py_XNewRef(item);
    return item != nullptr ? 1 : (PyErr_Occurred() ? -1 : 0);
}

// Re-check: none, public from 3.13. Never raises, as the real one.
inline int PyUnicode_EqualToUTF8AndSize(PyObject* text, const char* utf8,
                                        Py_ssize_t size) noexcept {
    if (!PyUnicode_Check(text)) {
        return 0;
    }
    if (PyUnicode_IS_ASCII(text)) {
        return PyUnicode_GET_LENGTH(text) == size &&
               memcmp(PyUnicode_DATA(text), utf8, static_cast<size_t>(size)) == 0;
    }
    // Rare (korvane compares with ASCII names): the UTF-8 form may need making,
    // and a string with lone surrogates has none, so it equals no UTF-8 text.
    PyObject* pending = PyErr_GetRaisedException();
    Py_ssize_t length = 0;
    const char* own = PyUnicode_AsUTF8AndSize(text, &length);
    int equal =
        own != nullptr && length == size && memcmp(own, utf8, static_cast<size_t>(size)) == 0;
    PyErr_SetRaisedException(pending);
    return equal;
}

inline int PyUnicode_EqualToUTF8(PyObject* text, const char* utf8) noexcept {
    return PyUnicode_EqualToUTF8AndSize(text, utf8, static_cast<Py_ssize_t>(strlen(utf8)));
}

// Re-check: none, public from 3.13. 1, 0 when the lookup raised
// AttributeError (cleared), or -1 with any other error set.
inline int PyObject_HasAttrWithError(PyObject* object, PyObject* name) noexcept {
    PyObject* value = PyObject_GetAttr(object, name);
    if (value != nullptr) {
        Py_DECREF(value);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}
#endif

#if PY_VERSION_HEX < 0x030E0000
// Re-check: none, public from 3.14. Strings are stored in the
// narrowest kind that holds them, so equal strings have equal kinds and data.
inline int PyUnicode_Equal(PyObject* a, PyObject* b) noexcept {
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) {
        return 0;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return a == b || (length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
                      memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                             static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0);
}
#endif

namespace korvane::compat {

// The minor version the module was compiled for, as the top half of Py_Version:
// object layouts differ between minor versions, so it loads in no other.
inline constexpr unsigned long BUILT_FOR_MINOR_VERSION = PY_VERSION_HEX >> 16;

// --- Integers ----------------------------------------------------------------
// Re-check: Include/cpython/longintrepr.h. Since 3.12 an int is lv_tag (the
// digit count above two sign bits: 0 positive, 1 zero, 2 negative, with one
// bit between reserved) followed by base 2**30 digits, least significant first.

static_assert(PyLong_SHIFT == 30, "korvane reads integers as base 2**30 digits");
static_assert(sizeof(digit) == 4, "korvane reads integers as 32-bit digits");
static_assert(_PyLong_SIGN_MASK == 3 && _PyLong_NON_SIZE_BITS == 3,
              "the integer tag's layout changed: re-check long_digits()");

inline constexpr uint32_t DIGIT_MASK = PyLong_MASK;

// An int's sign and digits, read from its tag without a call.
struct LongDigits {
    bool negative;
    uintptr_t count;  // 0 for zero
    const uint32_t* digit;
};

// An int's tag as it is stored: sign, reserved bit and digit count together.
inline uintptr_t long_tag(PyObject* integer) noexcept {
    return reinterpret_cast<const PyLongObject*>(integer)->long_value.lv_tag;
}

inline LongDigits long_digits(PyObject* integer) noexcept {
    uintptr_t tag = long_tag(integer);
    uintptr_t sign = tag & _PyLong_SIGN_MASK;
    return {sign == 2, sign == 1 ? 0 : tag >> _PyLong_NON_SIZE_BITS,
            reinterpret_cast<const PyLongObject*>(integer)->long_value.ob_digit};
}

// An int's tag for a positive value of `count` digits (count > 0), as
// long_digits() reads it.
inline constexpr uintptr_t positive_long_tag(unsigned count) noexcept {
    return uintptr_t{count} << _PyLong_NON_SIZE_BITS;
}

// A new, non-negative int with room for `count` digits, which the caller
// writes before the object is seen by anyone (no leading zero digit). Never
// one of the shared small ints: the public writer API may hand those back.
// Re-check: _PyLong_New is still exported (it is deprecated from 3.14).
inline PyObject* new_long(unsigned count, uint32_t** digit) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    PyLongObject* result = _PyLong_New(static_cast<Py_ssize_t>(count));
#pragma GCC diagnostic pop
    if (result == nullptr) {
        return nullptr;
    }
    result->long_value.lv_tag = count == 0 ? uintptr_t{1} : positive_long_tag(count);
    // Zero still has room for one digit, which 3.15 reads (its debug build
    // checks that it is 0) where earlier versions only looked at the tag.
    result->long_value.ob_digit[0] = 0;
    *digit = result->long_value.ob_digit;
    return reinterpret_cast<PyObject*>(result);
}

// --- Struct fields read directly ---------------------------------------------

// The entry point a call of a Python function goes through; PyVectorcall_Function
// is a call for what is one field of the function.
// Re-check: PyFunctionObject.vectorcall (Include/cpython/funcobject.h).
inline vectorcallfunc function_entry(PyObject* function) noexcept {
    return reinterpret_cast<PyFunctionObject*>(function)->vectorcall;
}

// The qualified name of a function's code (borrowed: the code holds it).
// Re-check: PyCodeObject.co_qualname (Include/cpython/code.h).
inline PyObject* function_qualname(PyObject* function) noexcept {
    return reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function))->co_qualname;
}

// The member definition and owning class behind a slot descriptor.
// Re-check: PyMemberDescrObject (Include/descrobject.h) and the Py_T_* names,
// public since 3.12.
inline const PyMemberDef* member_definition(PyObject* descriptor) noexcept {
    return reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
}

inline PyTypeObject* member_owner(PyObject* descriptor) noexcept {
    return reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_common.d_type;
}

// The class attribute `name` found along the MRO, without descriptors run: a
// new reference, or null (no error set) when there is none.
// Re-check: _PyType_LookupRef (3.13+) and _PyType_Lookup are still exported.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return _PyType_LookupRef(type, name);
#else
    return Py_XNewRef(_PyType_Lookup(type, name));
#endif
}

// The class's version tag: 0 when it has none, and a value never given to
// another state of any class otherwise; changing the class or a base takes it
// away. Re-check: PyTypeObject.tp_version_tag and PyType_Modified.
inline unsigned int type_version(PyTypeObject* type) noexcept {
    return type->tp_version_tag;
}

// Whether instances can have weak references, kept in a list at
// tp_weaklistoffset from the object's start: inside the object for a class
// with __weakref__ in its own __slots__, before it (in the pre-header) for a
// negative offset under Py_TPFLAGS_MANAGED_WEAKREF (3.12+), which is what a
// class defined with __slots__ = (..., '__weakref__') gets from 3.12 on. The
// interpreter finds the list the same way for both.
// Re-check: _PyObject_GET_WEAKREFS_LISTPTR (Include/internal/pycore_object.h).
inline bool has_weak_reference_list(PyTypeObject* type) noexcept {
    return type->tp_weaklistoffset != 0;
}

// That list of an instance of such a class.
inline PyObject** weak_reference_list(PyObject* object) noexcept {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) +
                                        Py_TYPE(object)->tp_weaklistoffset);
}

// Whether an instance of the class is the object header followed by `slots`
// object pointers and, when it is kept inside the object, the weak-reference
// list, and nothing else: no items and no __dict__, inside it (there is no
// room for one) or managed before it (where 3.13+ keeps inline values). A class
// defined with only __slots__ is laid out so; from 3.12 its weak-reference
// list, if any, is managed before the object too.
// Re-check: type_new_descriptors and type_new_alloc (Objects/typeobject.c),
// Py_TPFLAGS_MANAGED_DICT, Py_TPFLAGS_MANAGED_WEAKREF, Py_TPFLAGS_INLINE_VALUES.
inline bool holds_slots_only(PyTypeObject* type, Py_ssize_t slots) noexcept {
    Py_ssize_t words = slots + (type->tp_weaklistoffset > 0 ? 1 : 0);
    return type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyObject)) +
                                     words * static_cast<Py_ssize_t>(sizeof(PyObject*)) &&
           type->tp_itemsize == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

// A new instance of a class whose instances the collector tracks, not yet
// tracked: its header set and the two pre-header words of a managed __dict__
// and weak-reference list cleared. Its own fields are left as the allocator
// gave them, for the caller to write every one before anything sees it;
// PyType_GenericAlloc clears everything and tracks it.
// Re-check: _PyObject_GC_New and gc_alloc (Modules/gcmodule.c, Python/gc.c).
inline PyObject* new_untracked_instance(PyTypeObject* type) noexcept {
    return _PyObject_GC_New(type);
}

// --- Keeping freed objects for reuse -------------------------------------------
// What korvane's free lists (instance.cpp) need to do in the interpreter's
// place, as its own free lists do it.

// A kept object's new life, as the interpreter's free lists start one: its
// count at one, the debug build's reference total up by one, tracemalloc's
// traceback of its memory block moved to the caller, and the reference tracer
// (3.13+) told of a creation.
// Re-check: _Py_NewReference is still exported (Include/cpython/object.h) and
// does all of that (Objects/object.c), as pycore_freelist.h's pop relies on.
inline void new_reference(PyObject* object) noexcept {
    _Py_NewReference(object);
}

// What Py_DECREF does to the debug build's reference total, for a last
// reference that korvane drops without freeing its object, which it keeps:
// the new reference of its reuse counts one again.
// Re-check: _Py_DECREF_DecRefTotal is still exported under Py_REF_DEBUG
// (Include/refcount.h, Include/object.h before 3.14).
inline void forget_reference_total() noexcept {
#ifdef Py_REF_DEBUG
    _Py_DECREF_DecRefTotal();
#endif
}

// Whether a reference tracer (PyRefTracer_SetTracer, 3.13+) is installed. The
// interpreter tells it of a destruction in _Py_Dealloc, before the type's
// deallocator, so an object korvane keeps without being freed that way (an
// int whose last reference an instance held) would never be reported gone.
// Re-check: PyRefTracer_GetTracer, and where _Py_Dealloc calls the tracer.
inline bool reference_tracer_installed() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyRefTracer_GetTracer(nullptr) != nullptr;
#else
    return false;
#endif
}

// Whether an object may be kept without passing through _Py_Dealloc. A build
// that traces references also takes the object off its list of all objects
// there, which korvane has no way to do.
// Re-check: _Py_Dealloc and _Py_ForgetReference (Objects/object.c).
#ifdef Py_TRACE_REFS
inline constexpr bool KEEPS_OBJECTS_OUTSIDE_DEALLOC = false;
#else
inline constexpr bool KEEPS_OBJECTS_OUTSIDE_DEALLOC = true;
#endif

// The collector's two words (PyGC_Head) just before an object of a class it
// tracks: the next object of its list, 0 while untracked, and the previous
// one, whose low bits hold flags such as "finalised". PyObject_GC_UnTrack
// leaves that flag set; gc_alloc makes both words 0.
// Re-check: PyGC_Head and _Py_AS_GC (Include/internal/pycore_gc.h),
// _PyObject_GC_IS_TRACKED and gc_alloc/_PyObject_GC_Link (Python/gc.c).
inline uintptr_t* collector_header(PyObject* object) noexcept {
    return reinterpret_cast<uintptr_t*>(object) - 2;
}

inline bool collector_tracks(PyObject* object) noexcept {
    return collector_header(object)[0] != 0;
}

// A kept body's header as a new allocation's: untracked, no flag set.
inline void reset_collector_header(PyObject* object) noexcept {
    collector_header(object)[0] = 0;
    collector_header(object)[1] = 0;
}

// How many bytes of an instance's memory block come before the object: the
// collector's two words, then, for a class with a managed __dict__ or
// weak-reference list, two more words for those.
// Re-check: _PyType_PreHeaderSize (Include/internal/pycore_object.h).
inline size_t pre_header_size(PyTypeObject* type) noexcept {
    return (PyType_IS_GC(type) ? 2 * sizeof(uintptr_t) : 0) +
           (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF)
                ? 2 * sizeof(PyObject*)
                : 0);
}

// The digits of an int, for writing, and the bytes an int of `count` digits
// takes.
inline uint32_t* long_digits_to_write(PyObject* integer) noexcept {
    return reinterpret_cast<PyLongObject*>(integer)->long_value.ob_digit;
}

inline constexpr size_t long_size(unsigned count) noexcept {
    return offsetof(PyLongObject, long_value.ob_digit) + count * sizeof(digit);
}

// --- How the interpreter specialises what korvane patches ---------------------
//
// Function calls: PyFunction_SetVectorcall resets the function's version on
// every supported version, so call sites specialised on the old entry point
// deoptimise, and no new site is specialised while the entry point is
// korvane's. Re-check: funcobject.c PyFunction_SetVectorcall and
// _PyFunction_GetVersionForCurrentState.
//
// Property loads: LOAD_ATTR_PROPERTY calls the getter's code directly, guarded
// by the class's version tag, and only for a descriptor whose type is exactly
// property. korvane retypes the properties it patches (patching.cpp) and spends
// one version tag per install() on the class. Re-check: specialize.c
// analyze_descriptor / specialize_attr_loadclassattr, and the version-tag
// budget per class (MAX_VERSIONS_PER_CLASS in typeobject.c).
//
// Deallocation: type_slots.cpp frees an instance of exactly UUID itself, taking
// its weak references, slots, memory and class reference in the order
// subtype_dealloc takes them for a heap class whose base is object. For an
// instance of a subclass it relies on subtype_dealloc having done the
// subclass's part and then calling the base's tp_dealloc, which releases the
// class since the base is a heap type too; and on subtype_dealloc, run for an
// instance it does not free itself, working its way up to the first base
// whose tp_dealloc is not subtype_dealloc (object), which is why the class's
// own is the interpreter's again while that runs.
// Re-check: subtype_dealloc (Objects/typeobject.c).
//
// Class calls: a heap class with object.__new__ and __slots__ (no inline
// values) is called through its tp_vectorcall when it has one and is never
// specialised into CALL_ALLOC_AND_ENTER_INIT (3.13+), which wants inline
// values. Re-check: specialize.c specialize_class_call and
// get_init_for_simple_managed_python_class.

// Whether a class was laid out by the interpreter from its base: a class
// statement (type.__new__) gives every class it makes one deallocator,
// subtype_dealloc, which korvane learns from UUID at the load. A class made in
// C, static or from a spec, has a deallocator of its own, and C code may have
// put it under a base after it was laid out, with memory of its own where the
// base keeps its fields, so that its place in the MRO proves nothing.
// Re-check: type_new_alloc (Objects/typeobject.c) sets tp_dealloc to
// subtype_dealloc for every class it makes.
inline bool laid_out_by_class_statement(PyTypeObject* type,
                                        destructor class_statement_dealloc) noexcept {
    return class_statement_dealloc != nullptr && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
           type->tp_dealloc == class_statement_dealloc;
}

// A static subclass of property that holds nothing of its own: its instances
// are laid out, traversed and cleared as property's, which PyType_Ready does
// not inherit for a type that names its own size and flags.
// Re-check: propertyobject (Objects/descrobject.c) has no field a subclass
// must initialise, and property's tp_traverse and tp_clear.
inline void inherit_property_layout(PyTypeObject* type) noexcept {
    type->tp_base = &PyProperty_Type;
    type->tp_basicsize = PyProperty_Type.tp_basicsize;
    type->tp_traverse = PyProperty_Type.tp_traverse;
    type->tp_clear = PyProperty_Type.tp_clear;
}

// --- What uuid.py looks like ---------------------------------------------------

// UUID.time reads versions 6 and 7 in their own layouts from 3.14 on; before,
// every value is read in the version 1 layout. Re-check: UUID.time in
// Lib/uuid.py.
inline constexpr bool TIME_FOLLOWS_VERSION = PY_VERSION_HEX >= 0x030E0000;

// uuid6(), uuid7(), uuid8() and UUID._from_int exist from 3.14 on, and
// UUID(version=) accepts 1 to 8 there, 1 to 5 before. Re-check: the module's
// functions, UUID.__init__'s version check.
inline constexpr bool STDLIB_HAS_V6_TO_V8 = PY_VERSION_HEX >= 0x030E0000;

}  // namespace korvane::compat
