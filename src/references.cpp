#include "references.hpp"

#include "names.hpp"
#include "time_based.hpp"

#include <iterator>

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

int32_t UUID_DICT_WATCHER_ID = -1;

namespace {

bool CACHE_LOADED = false;

// Attribute lookups whose failure is reported only after the lookups that
// follow them: the first error is kept aside so that no lookup runs with an
// exception already set.
class FirstError {
public:
    void keep() noexcept {
        PyObject* error = PyErr_GetRaisedException();
        if (!error_) {
            error_ = Ref::steal(error);
        } else {
            Py_XDECREF(error);
        }
    }
    explicit operator bool() const noexcept { return bool(error_); }
    int raise() noexcept {
        PyErr_SetRaisedException(error_.release());
        return -1;
    }

private:
    Ref error_;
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
int64_t slot_offset(PyObject* descriptor) noexcept {
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        return -1;
    }
    const PyMemberDef* definition = compat::member_definition(descriptor);
    if (definition == nullptr || definition->type != Py_T_OBJECT_EX ||
        (definition->flags & Py_RELATIVE_OFFSET) != 0 || definition->offset <= 0) {
        return -1;
    }
    PyTypeObject* owner = compat::member_owner(descriptor);
    if (owner == nullptr || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(UUID_TYPE), owner)) {
        return -1;
    }
    return definition->offset;
}

// The item of a dictionary, or none (also when there is no dictionary, or the
// lookup fails: a watcher has nowhere to report an error).
Ref item_or_none(PyObject* dict, PyObject* key) noexcept {
    PyObject* found = nullptr;
    if (dict != nullptr && PyDict_GetItemRef(dict, key, &found) < 0) {
        PyErr_Clear();
    }
    return Ref::steal(found);
}

bool key_is(PyObject* key, PyObject* name) noexcept {
    if (name == nullptr) {
        return false;
    }
    if (key == name) {
        return true;
    }
    int equal = PyObject_RichCompareBool(key, name, Py_EQ);
    if (equal < 0) {
        PyErr_Clear();
    }
    return equal == 1;
}

int watch_key(PyObject* key, PyObject* new_value) noexcept {
    if (key_is(key, INTERNED_NODE)) {
        forget_cached_node();
        return 0;
    }
    if (key_is(key, INTERNED_GETNODE)) {
        getnode_rebound(new_value);
        return 0;
    }
    if (key_is(key, INTERNED_GENERATE_TIME_SAFE)) {
        if (new_value != nullptr) {
            set_generate_time_safe_borrowed(new_value);
        } else {
            clear_generate_time_safe();
        }
        return 0;
    }
    if (key_is(key, interned(NAME_UUID))) {
        UUID_CLASS_REBOUND = new_value != UUID_TYPE;
    }
    return 0;
}

}  // namespace

namespace {

// What korvane keeps of the module, fetched whole before any of it is kept, so
// that a load that fails halfway leaves the globals as they were.
struct ModuleObjects {
    Ref uuid_type;
    Ref safe_uuid_type;
    Ref unknown;
    Ref safe;
    Ref unsafe;
    Ref reserved_ncs;
    Ref rfc_4122;
    Ref reserved_microsoft;
    Ref reserved_future;
};

// 0, or -1 with an error set. The first failure among the class and the
// variant constants is raised only once the others were looked up, so that
// each load asks for every name once whatever is missing; SafeUUID's members
// need the class, so a failure there ends the fetch at once.
int fetch_module_objects(ModuleObjects& objects) noexcept {
    FirstError errors;
    objects.uuid_type = get_attribute(UUID_MODULE, "UUID", errors);
    objects.safe_uuid_type = Ref::steal(PyObject_GetAttrString(UUID_MODULE, "SafeUUID"));
    if (!objects.safe_uuid_type) {
        return -1;
    }
    Ref* members[] = {&objects.unknown, &objects.safe, &objects.unsafe};
    const char* member_names[] = {"unknown", "safe", "unsafe"};
    for (size_t i = 0; i < std::size(members); ++i) {
        *members[i] =
            Ref::steal(PyObject_GetAttrString(objects.safe_uuid_type.get(), member_names[i]));
        if (!*members[i]) {
            return -1;
        }
    }
    objects.reserved_ncs = get_attribute(UUID_MODULE, "RESERVED_NCS", errors);
    objects.rfc_4122 = get_attribute(UUID_MODULE, "RFC_4122", errors);
    objects.reserved_microsoft = get_attribute(UUID_MODULE, "RESERVED_MICROSOFT", errors);
    objects.reserved_future = get_attribute(UUID_MODULE, "RESERVED_FUTURE", errors);
    return errors ? errors.raise() : 0;
}

void keep_module_objects(ModuleObjects& objects) noexcept {
    replace_global(UUID_TYPE, objects.uuid_type.release());
    replace_global(SAFE_UUID_TYPE, objects.safe_uuid_type.release());
    replace_global(SAFE_UUID_UNKNOWN, objects.unknown.release());
    replace_global(SAFE_UUID_SAFE, objects.safe.release());
    replace_global(SAFE_UUID_UNSAFE, objects.unsafe.release());
    replace_global(RESERVED_NCS_VALUE, objects.reserved_ncs.release());
    replace_global(RFC_4122_VALUE, objects.rfc_4122.release());
    replace_global(RESERVED_MICROSOFT_VALUE, objects.reserved_microsoft.release());
    replace_global(RESERVED_FUTURE_VALUE, objects.reserved_future.release());
    UUID_CLASS_REBOUND = false;
}

// Hands the node cache what the dictionary holds now, then watches it for
// changes. 0, or -1 with an error set.
int follow_module_dictionary() noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(UUID_DICT, INTERNED_GENERATE_TIME_SAFE, &found) < 0) {
        return -1;
    }
    Ref generate_time_safe = Ref::steal(found);
    if (generate_time_safe) {
        set_generate_time_safe_borrowed(generate_time_safe.get());
    } else {
        clear_generate_time_safe();
    }

    int present = PyDict_GetItemRef(UUID_DICT, INTERNED_GETNODE, &found);
    if (present < 0) {
        return -1;
    }
    if (present == 0) {
        PyErr_SetString(PyExc_RuntimeError, "korvane: uuid.getnode is missing");
        return -1;
    }
    Ref getnode = Ref::steal(found);
    remember_original_getnode(getnode.get());
    return install_uuid_dict_watcher();
}

}  // namespace

int load_uuid_references() noexcept {
    if (CACHE_LOADED) {
        return 0;
    }
    PyObject* module = PyImport_ImportModule("uuid");
    if (module == nullptr) {
        return -1;
    }
    replace_global(UUID_MODULE, module);
    UUID_DICT = PyModule_GetDict(UUID_MODULE);
    if (UUID_DICT == nullptr) {
        return -1;
    }
    ModuleObjects objects;
    if (fetch_module_objects(objects) < 0) {
        return -1;
    }
    keep_module_objects(objects);
    if (follow_module_dictionary() < 0 || load_uuid_slot_offsets() < 0) {
        return -1;
    }
    CACHE_LOADED = true;
    return 0;
}

int load_uuid_slot_offsets() noexcept {
    Ref int_descriptor = Ref::steal(PyObject_GetAttrString(UUID_TYPE, "int"));
    PyObject* int_error = int_descriptor ? nullptr : PyErr_GetRaisedException();
    Ref is_safe_descriptor = Ref::steal(PyObject_GetAttrString(UUID_TYPE, "is_safe"));
    Py_XDECREF(int_error);
    PyErr_Clear();
    int64_t int_offset = -1;
    int64_t is_safe_offset = -1;
    if (PyType_Check(UUID_TYPE)) {
        int_offset = slot_offset(int_descriptor.get());
        is_safe_offset = slot_offset(is_safe_descriptor.get());
    }
    if (int_offset < 0 || is_safe_offset < 0 || int_offset == is_safe_offset) {
        PyErr_SetString(PyExc_RuntimeError,
                        "korvane: unable to resolve required UUID int/is_safe slot offsets");
        return -1;
    }
    INT_SLOT_OFFSET = int_offset;
    IS_SAFE_SLOT_OFFSET = is_safe_offset;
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
    if (key == nullptr || PyDict_Check(key)) {
        // The whole dictionary changes (cleared, going away, or filled from
        // another dictionary, which is then the key): nothing cached from it can
        // be trusted any more, and _generate_time_safe is whatever it now holds.
        dictionary_replaced();
        Ref uuid_class = item_or_none(key, interned(NAME_UUID));
        UUID_CLASS_REBOUND = uuid_class.get() != UUID_TYPE;
        Ref generate_time_safe = item_or_none(key, INTERNED_GENERATE_TIME_SAFE);
        if (generate_time_safe) {
            set_generate_time_safe_borrowed(generate_time_safe.get());
        } else {
            clear_generate_time_safe();
        }
    } else {
        watch_key(key, new_value);
    }
    PyErr_SetRaisedException(pending);
    return 0;
}

}  // namespace korvane
