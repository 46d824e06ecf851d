#include "references.hpp"

#include "names.hpp"

#include <iterator>
#include <utility>

namespace korvane {

PyObject* UUID_MODULE = nullptr;
PyObject* UUID_DICT = nullptr;
PyObject* UUID_TYPE = nullptr;
PyObject* SAFE_UUID_TYPE = nullptr;
PyObject* SAFE_UUID_SAFE = nullptr;
PyObject* SAFE_UUID_UNSAFE = nullptr;
PyObject* SAFE_UUID_UNKNOWN = nullptr;
PyObject* RESERVED_NCS_VALUE = nullptr;
PyObject* RFC_4122_VALUE = nullptr;
PyObject* RESERVED_MICROSOFT_VALUE = nullptr;
PyObject* RESERVED_FUTURE_VALUE = nullptr;
bool UUID_CLASS_REBOUND = false;

int64_t INT_SLOT_OFFSET = -1;
int64_t IS_SAFE_SLOT_OFFSET = -1;
PyObject* INT_MEMBER = nullptr;
PyObject* IS_SAFE_MEMBER = nullptr;
destructor CLASS_STATEMENT_DEALLOC = nullptr;

int32_t UUID_DICT_WATCHER_ID = -1;

namespace {

bool CACHE_LOADED = false;

// Hears nothing, until a unit registers to hear of the dictionary.
// GCOVR_EXCL_START: time_based registers its listener when the module is
// first executed, before any load can hear of the dictionary.
constexpr DictionaryListener NO_LISTENER = {
    {},
    [](PyObject*) noexcept { return 0; },
    [](Name, PyObject*) noexcept {},
    [](PyObject*) noexcept { return 0; },
    []() noexcept {},
};
// GCOVR_EXCL_STOP
const DictionaryListener* LISTENER = &NO_LISTENER;

// Attribute lookups whose failure is reported only after the lookups that
// follow them: the first error is kept aside so that no lookup runs with an
// exception already set. A later error that must not be lost (error_is_ordinary)
// takes the place of an ordinary one.
class FirstError {
public:
    void keep() noexcept {
        bool ordinary = error_is_ordinary();
        PyObject* error = PyErr_GetRaisedException();
        if (!error_ || (!ordinary && error_ordinary_)) {
            error_ = Ref::steal(error);
            error_ordinary_ = ordinary;
        } else {
            Py_XDECREF(error);
        }
    }
    // Whether the kept error is one of the interpreter's ordinary errors.
    bool ordinary() const noexcept { return error_ordinary_; }
    explicit operator bool() const noexcept { return bool(error_); }
    int raise() noexcept {
        PyErr_SetRaisedException(error_.release());
        return -1;
    }
    Ref take() noexcept { return std::move(error_); }

private:
    Ref error_;
    bool error_ordinary_ = false;
};

Ref get_attribute(PyObject* object, const char* name, FirstError& errors) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(object, name));
    if (!value) {
        errors.keep();
    }
    return value;
}

// The slot offset behind a class attribute, when that attribute is an object
// slot of the class itself or of one of its bases. A slot descriptor of an
// unrelated class would point into memory that UUID instances do not have.
int64_t slot_offset(PyObject* uuid_type, PyObject* descriptor) noexcept {
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        return -1;
    }
    const PyMemberDef* definition = compat::member_definition(descriptor);
    if (definition == nullptr || definition->type != Py_T_OBJECT_EX ||
        (definition->flags & Py_RELATIVE_OFFSET) != 0 || definition->offset <= 0) {
        return -1;
    }
    PyTypeObject* owner = compat::member_owner(descriptor);
    if (owner == nullptr || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(uuid_type), owner)) {
        return -1;
    }
    return definition->offset;
}

// A change to the dictionary that korvane cannot read (a key whose comparison
// raised, a lookup that failed) may rebind any name it follows: the node is
// asked for on every use, and the module's functions hand every call on, as
// for a rebound UUID class, so that neither the node nor _generate_time_safe
// is read from what korvane kept.
void assume_anything_rebound() noexcept {
    LISTENER->unreadable();
    UUID_CLASS_REBOUND = true;
}

// The item of a dictionary, or none (also when there is no dictionary).
// 0, or -1 with an error set.
int item_or_none(PyObject* dict, PyObject* key, Ref& item) noexcept {
    PyObject* found = nullptr;
    if (dict != nullptr && PyDict_GetItemRef(dict, key, &found) < 0) {
        return -1;
    }
    item = Ref::steal(found);
    return 0;
}

// 1 when the key is the name, 0 when not, -1 with an error set when the
// comparison raised.
int key_is(PyObject* key, PyObject* name) noexcept {
    if (name == nullptr) {
        return 0;
    }
    if (key == name) {
        return 1;
    }
    return PyObject_RichCompareBool(key, name, Py_EQ);
}

// Follows a change of one key. 0, or -1 with an error set.
int watch_key(PyObject* key, PyObject* new_value) noexcept {
    for (Name name : LISTENER->followed) {
        int match = key_is(key, interned(name));
        if (match < 0) {
            return -1;
        }
        if (match > 0) {
            LISTENER->rebound(name, new_value);
            return 0;
        }
    }
    int match = key_is(key, interned(Name::uuid));
    if (match > 0) {
        UUID_CLASS_REBOUND = new_value != UUID_TYPE;
    }
    return match < 0 ? -1 : 0;
}

// The whole dictionary changes (cleared, going away, or filled from another
// dictionary, which is then `source`): nothing cached from it can be trusted
// any more, and _generate_time_safe is whatever it now holds. 0, or -1 with an
// error set.
int follow_whole_dictionary(PyObject* source) noexcept {
    Ref uuid_class;
    if (item_or_none(source, interned(Name::uuid), uuid_class) < 0 ||
        LISTENER->replaced(source) < 0) {
        return -1;
    }
    UUID_CLASS_REBOUND = uuid_class.get() != UUID_TYPE;
    return 0;
}

}  // namespace

namespace {

// What korvane keeps of the module, fetched whole before any of it is kept, so
// that a load that fails before everything was found leaves the globals as
// they were.
struct ModuleObjects {
    Ref module;
    Ref uuid_type;
    Ref safe_uuid_type;
    Ref unknown;
    Ref safe;
    Ref unsafe;
    Ref reserved_ncs;
    Ref rfc_4122;
    Ref reserved_microsoft;
    Ref reserved_future;
    int64_t int_slot_offset = -1;
    int64_t is_safe_slot_offset = -1;
    Ref int_member;
    Ref is_safe_member;
};

// 0, or -1 with an error set. The first failure among the class and the
// variant constants is raised only once the others were looked up, so that
// each load asks for every name once whatever is missing; SafeUUID's members
// need the class, so a failure there ends the fetch at once.
int fetch_module_objects(ModuleObjects& objects) noexcept {
    PyObject* module = objects.module.get();
    FirstError errors;
    objects.uuid_type = get_attribute(module, "UUID", errors);
    objects.safe_uuid_type = get_attribute(module, "SafeUUID", errors);
    if (!objects.safe_uuid_type) {
        return errors.raise();
    }
    Ref* members[] = {&objects.unknown, &objects.safe, &objects.unsafe};
    const char* member_names[] = {"unknown", "safe", "unsafe"};
    for (size_t i = 0; i < std::size(members); ++i) {
        *members[i] = get_attribute(objects.safe_uuid_type.get(), member_names[i], errors);
        if (!*members[i]) {
            return errors.raise();
        }
    }
    objects.reserved_ncs = get_attribute(module, "RESERVED_NCS", errors);
    objects.rfc_4122 = get_attribute(module, "RFC_4122", errors);
    objects.reserved_microsoft = get_attribute(module, "RESERVED_MICROSOFT", errors);
    objects.reserved_future = get_attribute(module, "RESERVED_FUTURE", errors);
    return errors ? errors.raise() : 0;
}

// The offsets of the class's `int` and `is_safe` slots. 0, or -1 with an error
// set: RuntimeError for a class without both, caused by the AttributeError of
// a missing one; any other error of the lookups as it was raised.
int find_uuid_slot_offsets(ModuleObjects& objects) noexcept {
    PyObject* uuid_type = objects.uuid_type.get();
    FirstError errors;
    Ref int_descriptor = get_attribute(uuid_type, "int", errors);
    Ref is_safe_descriptor = get_attribute(uuid_type, "is_safe", errors);
    if (errors && !errors.ordinary()) {
        return errors.raise();
    }
    int64_t int_offset = -1;
    int64_t is_safe_offset = -1;
    if (PyType_Check(uuid_type)) {
        int_offset = slot_offset(uuid_type, int_descriptor.get());
        is_safe_offset = slot_offset(uuid_type, is_safe_descriptor.get());
    }
    if (int_offset < 0 || is_safe_offset < 0 || int_offset == is_safe_offset) {
        Ref cause = errors.take();
        PyErr_SetString(PyExc_RuntimeError,
                        "korvane: unable to resolve required UUID int/is_safe slot offsets");
        if (cause) {
            // As `raise RuntimeError(...) from cause` leaves it.
            PyObject* error = PyErr_GetRaisedException();
            PyException_SetContext(error, Py_NewRef(cause.get()));
            PyException_SetCause(error, cause.release());
            PyErr_SetRaisedException(error);
        }
        return -1;
    }
    objects.int_slot_offset = int_offset;
    objects.is_safe_slot_offset = is_safe_offset;
    objects.int_member = std::move(int_descriptor);
    objects.is_safe_member = std::move(is_safe_descriptor);
    return 0;
}

void keep_module_objects(ModuleObjects& objects) noexcept {
    replace_global(UUID_MODULE, objects.module.release());
    UUID_DICT = PyModule_GetDict(UUID_MODULE);
    replace_global(UUID_TYPE, objects.uuid_type.release());
    replace_global(SAFE_UUID_TYPE, objects.safe_uuid_type.release());
    replace_global(SAFE_UUID_UNKNOWN, objects.unknown.release());
    replace_global(SAFE_UUID_SAFE, objects.safe.release());
    replace_global(SAFE_UUID_UNSAFE, objects.unsafe.release());
    replace_global(RESERVED_NCS_VALUE, objects.reserved_ncs.release());
    replace_global(RFC_4122_VALUE, objects.rfc_4122.release());
    replace_global(RESERVED_MICROSOFT_VALUE, objects.reserved_microsoft.release());
    replace_global(RESERVED_FUTURE_VALUE, objects.reserved_future.release());
    INT_SLOT_OFFSET = objects.int_slot_offset;
    IS_SAFE_SLOT_OFFSET = objects.is_safe_slot_offset;
    replace_global(INT_MEMBER, objects.int_member.release());
    replace_global(IS_SAFE_MEMBER, objects.is_safe_member.release());
    // korvane attaches its own deallocator to UUID only after a load completes,
    // so what UUID has here is still the interpreter's.
    auto* uuid_type = reinterpret_cast<PyTypeObject*>(UUID_TYPE);
    CLASS_STATEMENT_DEALLOC =
        PyType_HasFeature(uuid_type, Py_TPFLAGS_HEAPTYPE) ? uuid_type->tp_dealloc : nullptr;
    UUID_CLASS_REBOUND = false;
}

// Hands the listener what the dictionary holds now, then watches it for
// changes. 0, or -1 with an error set.
int follow_module_dictionary() noexcept {
    if (LISTENER->loaded(UUID_DICT) < 0) {
        return -1;
    }
    return install_uuid_dict_watcher();
}

}  // namespace

void listen_to_uuid_dict(const DictionaryListener& listener) noexcept {
    LISTENER = &listener;
}

int load_uuid_references() noexcept {
    if (CACHE_LOADED) {
        return 0;
    }
    ModuleObjects objects;
    objects.module = Ref::steal(PyImport_ImportModule("uuid"));
    // A module object always has a dictionary; asking here makes sure that the
    // "module" in sys.modules is one before anything is kept.
    if (!objects.module || PyModule_GetDict(objects.module.get()) == nullptr ||
        fetch_module_objects(objects) < 0 || find_uuid_slot_offsets(objects) < 0) {
        return -1;
    }
    keep_module_objects(objects);
    if (follow_module_dictionary() < 0) {
        return -1;
    }
    CACHE_LOADED = true;
    return 0;
}

// Arms the watcher on UUID_DICT every time: a load retried after uuid was
// imported anew has another dictionary, which may even sit at the address of
// the one armed before, now freed. Arming a dictionary twice changes nothing.
int install_uuid_dict_watcher() noexcept {
    int id = UUID_DICT_WATCHER_ID;
    if (id < 0) {
        id = PyDict_AddWatcher(
            [](PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
                return uuid_dict_watcher(event, dict, key, new_value);
            });
        if (id < 0) {
            return -1;
        }
    }
    if (PyDict_Watch(id, UUID_DICT) < 0) {
        if (UUID_DICT_WATCHER_ID < 0) {
            PyDict_ClearWatcher(id);
        }
        return -1;
    }
    UUID_DICT_WATCHER_ID = id;
    return 0;
}

int uuid_dict_watcher(PyDict_WatchEvent, PyObject* dict, PyObject* key,
                      PyObject* new_value) noexcept {
    // A dictionary armed by an earlier, failed load of another uuid module is
    // no longer the one korvane reads; what happens to it changes nothing.
    if (dict != UUID_DICT) {
        return 0;
    }
    // The comparisons can run Python code; an exception that was already set when
    // the dictionary changed must reach its handler unchanged.
    PyObject* pending = PyErr_GetRaisedException();
    int followed = key == nullptr || PyDict_Check(key) ? follow_whole_dictionary(key)
                                                       : watch_key(key, new_value);
    if (followed < 0) {
        assume_anything_rebound();
        // The interpreter reports a watcher's error as unraisable; with another
        // exception pending, that one stays the caller's and this one is
        // reported here.
        if (pending == nullptr) {
            return -1;
        }
        PyErr_WriteUnraisable(dict);
    }
    PyErr_SetRaisedException(pending);
    return 0;
}

}  // namespace korvane
