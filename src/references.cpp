#include "references.hpp"

#include "names.hpp"

#include <iterator>
#include <utility>

namespace korvane {

Loaded LOADED;

namespace {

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

// What lasts beyond any one load: the listener, registered when the module is
// first executed, and the watcher, registered at the first load. The
// interpreter has only a few watchers to give, and one is never taken back.
struct Process {
    const DictionaryListener* listener = &NO_LISTENER;
    int32_t watcher_id = -1;
};

Process PROCESS;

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
int64_t slot_offset(PyTypeObject* uuid_type, PyObject* descriptor) noexcept {
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        return -1;
    }
    const PyMemberDef* definition = compat::member_definition(descriptor);
    if (definition == nullptr || definition->type != Py_T_OBJECT_EX ||
        (definition->flags & Py_RELATIVE_OFFSET) != 0 || definition->offset <= 0) {
        return -1;
    }
    PyTypeObject* owner = compat::member_owner(descriptor);
    if (owner == nullptr || !PyType_IsSubtype(uuid_type, owner)) {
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
    PROCESS.listener->unreadable();
    LOADED.uuid_class_rebound = true;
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
    for (Name name : PROCESS.listener->followed) {
        int match = key_is(key, interned(name));
        if (match < 0) {
            return -1;
        }
        if (match > 0) {
            PROCESS.listener->rebound(name, new_value);
            return 0;
        }
    }
    int match = key_is(key, interned(Name::uuid));
    if (match > 0) {
        LOADED.uuid_class_rebound = new_value != reinterpret_cast<PyObject*>(LOADED.uuid_type);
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
        PROCESS.listener->replaced(source) < 0) {
        return -1;
    }
    LOADED.uuid_class_rebound = uuid_class.get() != reinterpret_cast<PyObject*>(LOADED.uuid_type);
    return 0;
}

}  // namespace

namespace {

// Releases what a load kept or fetched, leaving it empty.
void release(Loaded& objects) noexcept {
    Loaded released = objects;
    objects = Loaded{};
    PyObject* owned[] = {
        released.module,
        reinterpret_cast<PyObject*>(released.uuid_type),
        released.safe_uuid_type,
        released.safe_uuid_safe,
        released.safe_uuid_unsafe,
        released.safe_uuid_unknown,
        released.reserved_ncs,
        released.rfc_4122,
        released.reserved_microsoft,
        released.reserved_future,
        released.int_member,
        released.is_safe_member,
    };
    for (PyObject* object : owned) {
        Py_XDECREF(object);
    }
}

// A load's objects while it fetches them, released unless the load keeps them.
struct Fetched {
    Loaded objects;

    Fetched() noexcept = default;
    Fetched(const Fetched&) = delete;
    Fetched& operator=(const Fetched&) = delete;
    ~Fetched() { release(objects); }

    // Hands the objects over to LOADED, which then owns them; what LOADED held
    // (an earlier load that failed once it had kept them) is released with
    // this, after LOADED holds the new ones.
    void keep() noexcept {
        Loaded before = LOADED;
        LOADED = objects;
        objects = before;
    }
};

// 0, or -1 with an error set. The first failure among the class and the
// variant constants is raised only once the others were looked up, so that
// each load asks for every name once whatever is missing; SafeUUID's members
// need the class, so a failure there ends the fetch at once. The class is
// kept aside until its slots are found: only then is it known to be a class.
int fetch_module_objects(Loaded& objects, Ref& uuid_class) noexcept {
    PyObject* module = objects.module;
    FirstError errors;
    uuid_class = get_attribute(module, "UUID", errors);
    objects.safe_uuid_type = get_attribute(module, "SafeUUID", errors).release();
    if (objects.safe_uuid_type == nullptr) {
        return errors.raise();
    }
    PyObject** members[] = {&objects.safe_uuid_unknown, &objects.safe_uuid_safe,
                            &objects.safe_uuid_unsafe};
    const char* member_names[] = {"unknown", "safe", "unsafe"};
    for (size_t i = 0; i < std::size(members); ++i) {
        *members[i] = get_attribute(objects.safe_uuid_type, member_names[i], errors).release();
        if (*members[i] == nullptr) {
            return errors.raise();
        }
    }
    objects.reserved_ncs = get_attribute(module, "RESERVED_NCS", errors).release();
    objects.rfc_4122 = get_attribute(module, "RFC_4122", errors).release();
    objects.reserved_microsoft = get_attribute(module, "RESERVED_MICROSOFT", errors).release();
    objects.reserved_future = get_attribute(module, "RESERVED_FUTURE", errors).release();
    return errors ? errors.raise() : 0;
}

// The class and the offsets of its `int` and `is_safe` slots. 0, or -1 with
// an error set: RuntimeError for a class without both, caused by the
// AttributeError of a missing one; any other error of the lookups as it was
// raised.
int find_uuid_slot_offsets(Loaded& objects, Ref uuid_class) noexcept {
    FirstError errors;
    Ref int_descriptor = get_attribute(uuid_class.get(), "int", errors);
    Ref is_safe_descriptor = get_attribute(uuid_class.get(), "is_safe", errors);
    if (errors && !errors.ordinary()) {
        return errors.raise();
    }
    int64_t int_offset = -1;
    int64_t is_safe_offset = -1;
    if (PyType_Check(uuid_class.get())) {
        auto* type = reinterpret_cast<PyTypeObject*>(uuid_class.get());
        int_offset = slot_offset(type, int_descriptor.get());
        is_safe_offset = slot_offset(type, is_safe_descriptor.get());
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
    objects.uuid_type = reinterpret_cast<PyTypeObject*>(uuid_class.release());
    objects.int_slot_offset = int_offset;
    objects.is_safe_slot_offset = is_safe_offset;
    objects.int_member = int_descriptor.release();
    objects.is_safe_member = is_safe_descriptor.release();
    // korvane attaches its own deallocator to UUID only after a load completes,
    // so what UUID has here is still the interpreter's.
    objects.class_statement_dealloc = PyType_HasFeature(objects.uuid_type, Py_TPFLAGS_HEAPTYPE)
                                          ? objects.uuid_type->tp_dealloc
                                          : nullptr;
    return 0;
}

int uuid_dict_watcher(PyDict_WatchEvent, PyObject* dict, PyObject* key,
                      PyObject* new_value) noexcept {
    // A dictionary armed by an earlier, failed load of another uuid module is
    // no longer the one korvane reads; what happens to it changes nothing.
    if (dict != LOADED.dict) {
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

// Arms the watcher on the loaded dictionary every time: a load retried after
// uuid was imported anew has another dictionary, which may even sit at the
// address of the one armed before, now freed. Arming a dictionary twice
// changes nothing.
int install_uuid_dict_watcher() noexcept {
    int id = PROCESS.watcher_id;
    if (id < 0) {
        id = PyDict_AddWatcher(
            [](PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
                return uuid_dict_watcher(event, dict, key, new_value);
            });
        if (id < 0) {
            return -1;
        }
    }
    if (PyDict_Watch(id, LOADED.dict) < 0) {
        if (PROCESS.watcher_id < 0) {
            PyDict_ClearWatcher(id);
        }
        return -1;
    }
    PROCESS.watcher_id = id;
    return 0;
}

// Hands the listener what the dictionary holds now, then watches it for
// changes. 0, or -1 with an error set.
int follow_module_dictionary() noexcept {
    if (PROCESS.listener->loaded(LOADED.dict) < 0) {
        return -1;
    }
    return install_uuid_dict_watcher();
}

}  // namespace

void listen_to_uuid_dict(const DictionaryListener& listener) noexcept {
    PROCESS.listener = &listener;
}

int load_uuid_references() noexcept {
    if (LOADED.complete) {
        return 0;
    }
    Fetched fetched;
    Ref uuid_class;
    fetched.objects.module = PyImport_ImportModule("uuid");
    // A module object always has a dictionary; asking here makes sure that the
    // "module" in sys.modules is one before anything is kept.
    if (fetched.objects.module == nullptr ||
        (fetched.objects.dict = PyModule_GetDict(fetched.objects.module)) == nullptr ||
        fetch_module_objects(fetched.objects, uuid_class) < 0 ||
        find_uuid_slot_offsets(fetched.objects, std::move(uuid_class)) < 0) {
        return -1;
    }
    fetched.keep();
    if (follow_module_dictionary() < 0) {
        return -1;
    }
    LOADED.complete = true;
    return 0;
}

#ifdef KORVANE_TESTING
int testing::uuid_dict_watcher_id() noexcept {
    return PROCESS.watcher_id;
}

void testing::forget_load() noexcept {
    release(LOADED);
}
#endif

}  // namespace korvane
