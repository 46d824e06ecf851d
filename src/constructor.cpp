#include "constructor.hpp"

#include "hex_parse.hpp"
#include "instance.hpp"
#include "names.hpp"

#include <iterator>

namespace korvane {
namespace {

// The parameters of UUID.__init__ after self, in positional order; is_safe is
// keyword-only.
enum class Parameter { hex, bytes, bytes_le, fields, int_, version, is_safe, count };

// The names of the parameters, in the same order.
constexpr Name PARAMETER_NAMES[] = {
    Name::hex, Name::bytes, Name::bytes_le, Name::fields, Name::int_, Name::version, Name::is_safe,
};
static_assert(std::size(PARAMETER_NAMES) == size_t{index(Parameter::count)});

// The replacement of __init__, which the class call also calls itself.
PyObject* uuid_init_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept;

// The parameter a keyword names, or Parameter::count for none.
Parameter keyword_parameter(PyObject* keyword) noexcept {
    return static_cast<Parameter>(parameter_named(keyword, PARAMETER_NAMES));
}

std::optional<u128> bytes_to_uuid_int(PyObject* object, bool little_endian) noexcept {
    if (!PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_BYTES_SUBCLASS) ||
        PyBytes_GET_SIZE(object) != 16) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object));
    if (!little_endian) {
        return load_big_endian(bytes);
    }
    // time_low, time_mid and time_hi_version are stored byte-reversed.
    static constexpr uint8_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    uint8_t reordered[16];
    for (int i = 0; i < 16; ++i) {
        reordered[i] = bytes[ORDER[i]];
    }
    return load_big_endian(reordered);
}

Result<u128> fields_to_uuid_int(PyObject* object) noexcept {
    static constexpr Field FIELDS[6] = {{32, 96}, {16, 80}, {16, 64}, {8, 56}, {8, 48}, {48, 0}};
    // Iterating something that is not a list or tuple runs Python code; that
    // happens here, before any item is read. Its error is cleared for uuid.py
    // to meet again, unless a second run must not meet it: then it stays set.
    Ref sequence = Ref::steal(PySequence_Fast(object, "fields is not a sequence"));
    if (!sequence) {
        if (!error_allows_retry()) {
            return Result<u128>::failed();
        }
        PyErr_Clear();
        return Result<u128>::hand_on();
    }
    if (PySequence_Fast_GET_SIZE(sequence.get()) != 6) {
        return Result<u128>::hand_on();
    }
    PyObject** items = PySequence_Fast_ITEMS(sequence.get());
    u128 values[6];
    for (int i = 0; i < 6; ++i) {
        std::optional<u128> value = pylong_to_u128(items[i]);
        if (!value) {
            return Result<u128>::hand_on();
        }
        values[i] = *value;
    }
    u128 result = 0;
    for (int i = 0; i < 6; ++i) {
        if (values[i] >> FIELDS[i].bits != 0) {
            return Result<u128>::hand_on();
        }
        result |= values[i] << FIELDS[i].shift;
    }
    return Result<u128>::ready(result);
}

// The value an argument gives as the parameter `source`: ready, to be handed
// on for uuid.py to judge, or failed with an error that must not be met twice.
Result<u128> value_from(Parameter source, PyObject* argument) noexcept {
    std::optional<u128> value;
    switch (source) {
        case Parameter::hex:
            value = parse_uuid_text(argument);
            break;
        case Parameter::bytes:
            value = bytes_to_uuid_int(argument, false);
            break;
        case Parameter::bytes_le:
            value = bytes_to_uuid_int(argument, true);
            break;
        case Parameter::fields:
            return fields_to_uuid_int(argument);
        case Parameter::int_:
            value = pylong_to_u128(argument);
            break;
        default:
            break;
    }
    return value ? Result<u128>::ready(*value) : Result<u128>::hand_on();
}

// UUID(text) and UUID(keyword=value) are most calls, and are settled before
// any binding: the parameter such a call gives, from its arguments after self,
// or Parameter::count for any other shape. Not fields, which may be an iterator
// that only one reading may consume: the general path reads it once and hands
// on what it cannot use.
[[gnu::always_inline]] inline Parameter single_source(Py_ssize_t positional,
                                                      PyObject* kwnames) noexcept {
    Py_ssize_t keywords = keyword_count(kwnames);
    Parameter source = positional == 1 && keywords == 0 ? Parameter::hex
                       : positional == 0 && keywords == 1
                           ? keyword_parameter(PyTuple_GET_ITEM(kwnames, 0))
                           : Parameter::count;
    return source <= Parameter::int_ && source != Parameter::fields ? source : Parameter::count;
}

std::optional<u128> apply_version_with_max(u128 value, uint8_t version, uint8_t highest) noexcept {
    if (static_cast<uint8_t>(version - 1) >= highest) {
        return std::nullopt;
    }
    return with_version(value, version);
}

// The int an instance holds for the value that `argument`, given as `source`,
// made: an int is kept as the very object given, as uuid.py keeps it. A new
// reference, or null with the error set.
PyObject* held_integer(Parameter source, PyObject* argument, u128 value) noexcept {
    return source == Parameter::int_ ? Py_NewRef(argument) : u128_to_pylong(value);
}

// __init__'s answer after storing `integer` (as set_uuid_slots takes it) and
// is_safe: None, or null with the error set.
PyObject* store(PyObject* self, PyObject* integer, PyObject* is_safe) noexcept {
    if (set_uuid_slots(self, integer, is_safe) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// What type.__call__ does, for a class whose __init__ may be korvane's, from
// the interpreter's own argument array.
PyObject* call_class_generically(PyObject* type, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) noexcept {
    Py_ssize_t nargs = positional_count(nargsf);
    Ref positional = Ref::steal(PyTuple_New(nargs));
    if (!positional) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    }
    Ref keywords;
    if (keyword_count(kwnames) > 0) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords) {
            return nullptr;
        }
        for (Py_ssize_t k = 0; k < keyword_count(kwnames); ++k) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
                return nullptr;
            }
        }
    }
    return Py_TYPE(type)->tp_call(type, positional.get(), keywords.get());
}

// The most arguments the class call passes on from its own stack array.
constexpr Py_ssize_t CLASS_CALL_ARGUMENTS = 16;

// What the class call keeps while attached, from one install() to the next
// uninstall(): UUID's __init__ (owned) and the class version it was found
// under. The interpreter gives a class a new version whenever its attributes
// or its bases' change, so an equal version means the same __init__ without
// another lookup.
struct Installed {
    PyObject* cached_init = nullptr;
    unsigned int cached_init_version = 0;
};

Installed INSTALLED;

#ifdef KORVANE_TESTING
// Counted for the life of the process.
testing::ClassCallCounts CLASS_CALL_COUNTS;
#endif

// Counted in test builds only, for the test hooks.
inline void count_attachment() noexcept {
#ifdef KORVANE_TESTING
    ++CLASS_CALL_COUNTS.attachments;
#endif
}

inline void count_cache_hit() noexcept {
#ifdef KORVANE_TESTING
    ++CLASS_CALL_COUNTS.cache_hits;
#endif
}

// UUID's __init__ while the class is at the version it was found under (the
// cache holds it), or null.
Borrowed cached_init(PyTypeObject* cls) noexcept {
    return cls == LOADED.uuid_type && INSTALLED.cached_init_version != 0 &&
                   compat::type_version(cls) == INSTALLED.cached_init_version
               ? INSTALLED.cached_init
               : nullptr;
}

// The __init__ the class call would run (new reference), or null with no
// error set when the class has none.
PyObject* find_init(PyTypeObject* cls) noexcept {
    if (PyObject* init = cached_init(cls)) {
        return Py_NewRef(init);
    }
    PyObject* init = compat::type_lookup(cls, interned(Name::init));
    // The lookup gives the class a version if it had none; 0 means it is out of
    // versions, and then every call looks again.
    if (cls == LOADED.uuid_type && init != nullptr) {
        replace_global(INSTALLED.cached_init, Py_NewRef(init));
        INSTALLED.cached_init_version = compat::type_version(cls);
    }
    return init;
}

// Whether the class call may allocate and run `init` itself: object.__new__
// (which refuses abstract classes, as type.__call__ then says), the usual
// allocator, and korvane's __init__.
bool takes_over(PyTypeObject* cls, PyObject* init) noexcept {
    return PyFunction_Check(init) && compat::function_entry(init) == uuid_init_vectorcall &&
           !PyType_HasFeature(cls, Py_TPFLAGS_IS_ABSTRACT) &&
           cls->tp_new == PyBaseObject_Type.tp_new && allocates_generically(cls);
}

// What the class call knows of the class before it reads the value: only that
// it takes the class over, or that it is exactly UUID, which then need not be
// tested again once the reading has called out of this unit.
enum class ClassSeen { taken_over, exactly_uuid };

// UUID(text) and UUID(keyword=value) made whole at once, for a class whose
// allocation and __init__ the class call takes over: what __init__'s entry
// point settles first, without its checks, since the instance is new. Nothing
// here runs Python code, so that __init__ needs no reference of its own.
template <ClassSeen SEEN>
[[gnu::always_inline]] inline Made make_at_once(PyTypeObject* cls, PyObject* const* args,
                                                size_t nargsf, PyObject* kwnames) noexcept {
    Parameter single = single_source(positional_count(nargsf), kwnames);
    if (single == Parameter::count) {
        return Made::hand_on();
    }
    Result<u128> value = value_from(single, args[0]);
    if (value.outcome != Outcome::ready) {
        return Made::hand_on();
    }
    if (single == Parameter::int_) {
        return made(new_instance(cls, Py_NewRef(args[0]), nullptr));
    }
    if constexpr (SEEN == ClassSeen::exactly_uuid) {
        return made(new_plain_uuid(u128_to_pylong(value.value)));
    }
    return made(new_instance(cls, value.value, nullptr));
}

// The class call for any class and arguments: allocation and __init__ are
// taken over only while they are object.__new__ and korvane's __init__;
// otherwise type.__call__ does all of it.
[[gnu::noinline]] PyObject* call_class(PyObject* type, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    Py_ssize_t count = positional_count(nargsf) + keyword_count(kwnames);
    Ref init = Ref::steal(find_init(cls));
    // A subclass that inherited the class call is made here only where
    // korvane may write its slots.
    if (!init || !takes_over(cls, init.get()) || count >= CLASS_CALL_ARGUMENTS ||
        !class_reads_by_value(cls)) {
        init.reset();
        return call_class_generically(type, args, nargsf, kwnames);
    }
    if (Made instance = make_at_once<ClassSeen::taken_over>(cls, args, nargsf, kwnames);
        instance.outcome != Outcome::hand_on) {
        return instance.value;
    }
    // Tracked from the start, as the interpreter's allocator makes it: a call
    // handed on to uuid.py stores whatever it was given.
    Ref self = Ref::steal(PyType_GenericAlloc(cls, 0));
    if (!self) {
        return nullptr;
    }
    // One spare slot in front, so that a call handed on may use it as the
    // interpreter allows with the arguments-offset flag.
    PyObject* stack[1 + CLASS_CALL_ARGUMENTS];
    stack[1] = self.get();
    for (Py_ssize_t i = 0; i < count; ++i) {
        stack[2 + i] = args[i];
    }
    Ref result = Ref::steal(uuid_init_vectorcall(
        init.get(), stack + 1,
        static_cast<size_t>(positional_count(nargsf) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
        kwnames));
    if (!result) {
        return nullptr;
    }
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return self.release();
}

// Exactly UUID, the class at the version its __init__ was found under, is
// made without the lookup.
PyObject* uuid_class_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    if (PyObject* cached = cached_init(cls); cached != nullptr && takes_over(cls, cached)) {
        count_cache_hit();
        if (Made instance = make_at_once<ClassSeen::exactly_uuid>(cls, args, nargsf, kwnames);
            instance.outcome != Outcome::hand_on) {
            return instance.value;
        }
    }
    return call_class(type, args, nargsf, kwnames);
}

// UUID.__init__ with its arguments bound by name: one source among hex, bytes,
// bytes_le, fields and int, then a version and is_safe.
PyObject* init_from_bound_arguments(PyObject* callable, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) noexcept {
    PyObject* bound[index(Parameter::count)];
    if (!bind_arguments(args + 1, positional_count(nargsf) - 1, kwnames, PARAMETER_NAMES,
                        index(Parameter::is_safe), bound)) {
        return call_original(callable, args, nargsf, kwnames);
    }
    Parameter source = Parameter::count;
    for (int parameter = index(Parameter::hex); parameter <= index(Parameter::int_); ++parameter) {
        if (bound[parameter] != nullptr && bound[parameter] != Py_None) {
            if (source != Parameter::count) {
                return call_original(callable, args, nargsf, kwnames);
            }
            source = static_cast<Parameter>(parameter);
        }
    }
    Result<u128> value =
        value_from(source, source < Parameter::count ? bound[index(source)] : nullptr);
    if (value.outcome == Outcome::failed) {
        return nullptr;
    }
    if (value.outcome == Outcome::hand_on) {
        return call_original(callable, args, nargsf, kwnames);
    }
    PyObject* self = args[0];
    PyObject* is_safe = bound[index(Parameter::is_safe)] != nullptr
                            ? bound[index(Parameter::is_safe)]
                            : LOADED.safe_uuid_unknown;
    PyObject* version = bound[index(Parameter::version)];
    if (version == nullptr || version == Py_None) {
        return store(self, held_integer(source, bound[index(source)], value.value), is_safe);
    }
    std::optional<u128> version_number = pylong_to_u128(version);
    if (!version_number || *version_number > 255) {
        return call_original(callable, args, nargsf, kwnames);
    }
    std::optional<u128> versioned = apply_version_with_max(
        value.value, static_cast<uint8_t>(*version_number), HIGHEST_INIT_VERSION);
    if (!versioned) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return store(self, u128_to_pylong(*versioned), is_safe);
}

}  // namespace

void attach_class_call() noexcept {
    count_attachment();
    PyTypeObject* cls = LOADED.uuid_type;
    // type.__call__ packs the arguments into a tuple and a keyword dict, looks
    // __new__ and __init__ up and unpacks them again for __init__'s entry
    // point: for UUID(text) that was most of the call's cost. Only a class the
    // interpreter calls through type.__call__ is taken over.
    if (cls != nullptr && cls->tp_vectorcall == nullptr &&
        PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE)) {
        cls->tp_vectorcall = uuid_class_vectorcall;
    }
}

void detach_class_call() noexcept {
    PyTypeObject* cls = LOADED.uuid_type;
    if (cls != nullptr && cls->tp_vectorcall == uuid_class_vectorcall) {
        cls->tp_vectorcall = nullptr;
    }
    INSTALLED.cached_init_version = 0;
    replace_global(INSTALLED.cached_init, nullptr);
}

namespace {

PyObject* uuid_init_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept {
    Py_ssize_t nargs = positional_count(nargsf);
    if (nargs == 0 || nargs > 1 + index(Parameter::is_safe) || !reads_by_value(args[0])) {
        return call_original(callable, args, nargsf, kwnames);
    }
    Parameter single = single_source(nargs - 1, kwnames);
    if (single != Parameter::count) {
        Result<u128> value = value_from(single, args[1]);
        if (value.outcome == Outcome::ready) {
            return store(args[0], held_integer(single, args[1], value.value), nullptr);
        }
    }
    return init_from_bound_arguments(callable, args, nargsf, kwnames);
}

constexpr Row ROWS[] = {
    {.name = "__init__", .replacement = uuid_init_vectorcall, .reach = Reach::method},
};

}  // namespace

constinit const std::span<const Row> CONSTRUCTOR_ROWS = ROWS;

#ifdef KORVANE_TESTING
testing::ClassCallCounts testing::class_call_counts() noexcept {
    return CLASS_CALL_COUNTS;
}
#endif

}  // namespace korvane
