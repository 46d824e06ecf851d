/* A UUID type of a C extension that lays out its instances in its own way and
 * is made a subclass of uuid.UUID afterwards, by rewriting its base, bases and
 * MRO as asyncpg and gel do with theirs. The suite builds it at test time
 * (tests/foreign_types.py).
 *
 * Where uuid.UUID keeps its int and is_safe slots this type keeps two guard
 * words that no object lives at, so that code reading them as objects faults
 * at once rather than reading garbage; its 16 bytes and its cached int follow.
 * Like asyncpg's type it has its own int, is_safe, bytes and hex, __str__,
 * __repr__, comparisons, __hash__, __int__ and __reduce__; every other
 * attribute (fields, urn, version, __getstate__, ...) it finds on uuid.UUID,
 * whose code reads it through self.int. The same layout comes as a static
 * type, as asyncpg's was, and as heap types made from a spec, one per call;
 * beside them, a genuine subclass made in C (c_subclass_of). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Not a canonical address on x86_64, and beyond every user address on
 * aarch64 even with its top byte ignored. */
#define GUARD ((uintptr_t)0xa5a5a5a5a5a5a5a5ull)

typedef struct {
    PyObject_HEAD uintptr_t guard[2]; /* where uuid.UUID keeps int and is_safe */
    unsigned char data[16];
    PyObject* int_cache;
    PyObject* weak_references;
    Py_hash_t hash_cache;
} Foreign;

static PyTypeObject Placeholder = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "foreign_uuid.Placeholder",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_new = PyType_GenericNew,
};

static PyObject* foreign_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Foreign* self = (Foreign*)type->tp_alloc(type, 0);
    if (self == NULL) {
        return NULL;
    }
    self->guard[0] = self->guard[1] = GUARD;
    self->hash_cache = -1;
    return (PyObject*)self;
}

static int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') {
        return (int)(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return (int)(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return (int)(c - 'A' + 10);
    }
    return -1;
}

/* ForeignUUID(text or 16 bytes), as asyncpg's UUID(inp): hyphens anywhere. */
static int foreign_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    Foreign* self = (Foreign*)op;
    PyObject* source;
    static char* names[] = {"inp", NULL};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:ForeignUUID", names, &source)) {
        return -1;
    }
    unsigned char data[16];
    if (PyBytes_Check(source)) {
        if (PyBytes_GET_SIZE(source) != 16) {
            PyErr_Format(PyExc_ValueError, "16 bytes were expected, got %zd",
                         PyBytes_GET_SIZE(source));
            return -1;
        }
        memcpy(data, PyBytes_AS_STRING(source), 16);
    } else if (PyUnicode_Check(source)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(source);
        int count = 0;
        for (Py_ssize_t i = 0; i < length; i++) {
            Py_UCS4 c = PyUnicode_READ_CHAR(source, i);
            if (c == '-') {
                continue;
            }
            int digit = hex_digit(c);
            if (digit < 0 || count == 32) {
                PyErr_Format(PyExc_ValueError, "invalid UUID %R", source);
                return -1;
            }
            if (count % 2 == 0) {
                data[count / 2] = (unsigned char)(digit << 4);
            } else {
                data[count / 2] |= (unsigned char)digit;
            }
            count++;
        }
        if (count != 32) {
            PyErr_Format(PyExc_ValueError, "invalid UUID %R", source);
            return -1;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "a bytes or str object expected, got %R", source);
        return -1;
    }
    memcpy(self->data, data, 16);
    Py_CLEAR(self->int_cache);
    self->hash_cache = -1;
    return 0;
}

static void foreign_dealloc(PyObject* op) {
    Foreign* self = (Foreign*)op;
    PyTypeObject* type = Py_TYPE(op);
    if (self->weak_references != NULL) {
        PyObject_ClearWeakRefs(op);
    }
    Py_CLEAR(self->int_cache);
    type->tp_free(op);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        Py_DECREF(type);
    }
}

static PyObject* foreign_get_int(PyObject* op, void* closure) {
    Foreign* self = (Foreign*)op;
    if (self->int_cache == NULL) {
        self->int_cache = PyObject_CallMethod((PyObject*)&PyLong_Type, "from_bytes", "y#s",
                                              (const char*)self->data, (Py_ssize_t)16, "big");
    }
    return Py_XNewRef(self->int_cache);
}

static PyObject* foreign_get_bytes(PyObject* op, void* closure) {
    return PyBytes_FromStringAndSize((const char*)((Foreign*)op)->data, 16);
}

/* The SafeUUID.unknown of the module whose UUID the type was patched under. */
static PyObject* foreign_get_is_safe(PyObject* op, void* closure) {
    return PyObject_GetAttrString((PyObject*)Py_TYPE(op), "_unknown_safety");
}

static void write_hex(const unsigned char* data, char* out, int hyphens) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
            *out++ = '-';
        }
        *out++ = digits[data[i] >> 4];
        *out++ = digits[data[i] & 15];
    }
}

static PyObject* foreign_get_hex(PyObject* op, void* closure) {
    char out[32];
    write_hex(((Foreign*)op)->data, out, 0);
    return PyUnicode_FromStringAndSize(out, 32);
}

static PyObject* foreign_str(PyObject* op) {
    char out[36];
    write_hex(((Foreign*)op)->data, out, 1);
    return PyUnicode_FromStringAndSize(out, 36);
}

static PyObject* foreign_repr(PyObject* op) {
    PyObject* text = foreign_str(op);
    if (text == NULL) {
        return NULL;
    }
    PyObject* result = PyUnicode_FromFormat("ForeignUUID('%U')", text);
    Py_DECREF(text);
    return result;
}

static Py_hash_t foreign_hash(PyObject* op) {
    Foreign* self = (Foreign*)op;
    if (self->hash_cache == -1) {
        PyObject* value = foreign_get_int(op, NULL);
        if (value == NULL) {
            return -1;
        }
        self->hash_cache = PyObject_Hash(value);
        Py_DECREF(value);
    }
    return self->hash_cache;
}

static PyObject* foreign_as_int(PyObject* op) {
    return foreign_get_int(op, NULL);
}

/* As asyncpg: bytewise against its own kind, by int against any other
 * instance of the class it was patched under, and no answer otherwise. */
static PyObject* foreign_richcompare(PyObject* op, PyObject* other, int compare) {
    if (Py_TYPE(other) == Py_TYPE(op)) {
        int order = memcmp(((Foreign*)op)->data, ((Foreign*)other)->data, 16);
        Py_RETURN_RICHCOMPARE(order, 0, compare);
    }
    PyObject* base = PyTuple_GET_ITEM(Py_TYPE(op)->tp_mro, 1);
    int is_instance = PyObject_IsInstance(other, base);
    if (is_instance < 0) {
        return NULL;
    }
    if (!is_instance) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    PyObject* mine = foreign_get_int(op, NULL);
    if (mine == NULL) {
        return NULL;
    }
    PyObject* theirs = PyObject_GetAttrString(other, "int");
    if (theirs == NULL) {
        Py_DECREF(mine);
        return NULL;
    }
    PyObject* result = PyObject_RichCompare(mine, theirs, compare);
    Py_DECREF(mine);
    Py_DECREF(theirs);
    return result;
}

static PyObject* foreign_reduce(PyObject* op, PyObject* unused) {
    return Py_BuildValue("(O(y#))", (PyObject*)Py_TYPE(op), (const char*)((Foreign*)op)->data,
                         (Py_ssize_t)16);
}

static PyGetSetDef foreign_getset[] = {
    {"int", foreign_get_int, NULL, NULL, NULL},
    {"is_safe", foreign_get_is_safe, NULL, NULL, NULL},
    {"bytes", foreign_get_bytes, NULL, NULL, NULL},
    {"hex", foreign_get_hex, NULL, NULL, NULL},
    {NULL},
};

static PyMethodDef foreign_methods[] = {
    {"__reduce__", foreign_reduce, METH_NOARGS, NULL},
    {NULL},
};

static PyMemberDef foreign_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Foreign, weak_references), Py_READONLY},
    {NULL},
};

static PyNumberMethods foreign_as_number = {.nb_int = foreign_as_int};

/* Made once, as asyncpg's is: a static type. */
static PyTypeObject ForeignUUID = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "foreign_uuid.ForeignUUID",
    .tp_basicsize = sizeof(Foreign),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_base = &Placeholder,
    .tp_new = foreign_new,
    .tp_init = foreign_init,
    .tp_dealloc = foreign_dealloc,
    .tp_repr = foreign_repr,
    .tp_str = foreign_str,
    .tp_hash = foreign_hash,
    .tp_richcompare = foreign_richcompare,
    .tp_as_number = &foreign_as_number,
    .tp_getset = foreign_getset,
    .tp_methods = foreign_methods,
    .tp_weaklistoffset = offsetof(Foreign, weak_references),
};

/* Made anew for each call: a heap type, which no class statement made. */
static PyType_Slot heap_slots[] = {
    {Py_tp_new, foreign_new},
    {Py_tp_init, foreign_init},
    {Py_tp_dealloc, foreign_dealloc},
    {Py_tp_repr, foreign_repr},
    {Py_tp_str, foreign_str},
    {Py_tp_hash, foreign_hash},
    {Py_tp_richcompare, foreign_richcompare},
    {Py_nb_int, foreign_as_int},
    {Py_tp_getset, foreign_getset},
    {Py_tp_methods, foreign_methods},
    {Py_tp_members, foreign_members},
    {0, NULL},
};

static PyType_Spec heap_spec = {
    .name = "foreign_uuid.HeapForeignUUID",
    .basicsize = sizeof(Foreign),
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = heap_slots,
};

/* Not of a layout of its own: a subclass of UUID made in C from a spec, which
 * the interpreter lays out from UUID's layout as it lays out a class
 * statement's, but with a __new__ of its own, so that object.__new__ refuses to
 * make its instances (uuid.py's _from_int calls it). */
static PyObject* c_subclass_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return type->tp_alloc(type, 0);
}

static PyType_Slot c_subclass_slots[] = {
    {Py_tp_new, c_subclass_new},
    {0, NULL},
};

static PyType_Spec c_subclass_spec = {
    .name = "foreign_uuid.CSubclassUUID",
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = c_subclass_slots,
};

static int is_foreign(PyObject* object) {
    return Py_TYPE(object)->tp_init == foreign_init;
}

/* The offset of a member descriptor named `name` in uuid_type's own
 * dictionary, or -1 with an error set. */
static Py_ssize_t member_offset(PyObject* uuid_type, const char* name) {
    PyObject* descriptor = PyDict_GetItemString(((PyTypeObject*)uuid_type)->tp_dict, name);
    if (descriptor == NULL || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        PyErr_Format(PyExc_RuntimeError, "%R has no slot %s of its own", uuid_type, name);
        return -1;
    }
    return ((PyMemberDescrObject*)descriptor)->d_member->offset;
}

/* Makes `type` a subclass of uuid_type the way asyncpg does it, rewriting its
 * MRO and bases in place, and its base besides. */
static int patch(PyTypeObject* type, PyObject* uuid_type) {
    if (!PyType_Check(uuid_type)) {
        PyErr_SetString(PyExc_TypeError, "patch under a class");
        return -1;
    }
    /* Only where the guard words cover the slots does a wrong read fault. */
    Py_ssize_t int_offset = member_offset(uuid_type, "int");
    Py_ssize_t is_safe_offset = member_offset(uuid_type, "is_safe");
    if (int_offset < 0 || is_safe_offset < 0) {
        return -1;
    }
    Py_ssize_t guard = offsetof(Foreign, guard);
    if (int_offset != guard || is_safe_offset != guard + (Py_ssize_t)sizeof(uintptr_t)) {
        PyErr_Format(PyExc_RuntimeError, "%R keeps its slots at %zd and %zd, not at %zd", uuid_type,
                     int_offset, is_safe_offset, guard);
        return -1;
    }
    PyObject* globals = NULL;
    PyObject* init = PyObject_GetAttrString(uuid_type, "__init__");
    if (init != NULL) {
        globals = PyObject_GetAttrString(init, "__globals__");
        Py_DECREF(init);
    }
    if (globals == NULL) {
        return -1;
    }
    PyObject* safe_uuid = PyDict_GetItemString(globals, "SafeUUID");
    PyObject* unknown = safe_uuid ? PyObject_GetAttrString(safe_uuid, "unknown") : NULL;
    Py_DECREF(globals);
    if (unknown == NULL) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "no SafeUUID beside the class");
        }
        return -1;
    }
    int stored = PyDict_SetItemString(type->tp_dict, "_unknown_safety", unknown);
    Py_DECREF(unknown);
    if (stored < 0 || PyDict_SetItemString(type->tp_dict, "_layout_of_its_own", Py_True) < 0) {
        return -1;
    }
    PyObject* old_base = (PyObject*)type->tp_base;
    PyObject* old_bases = PyTuple_GET_ITEM(type->tp_bases, 0);
    PyObject* old_mro = PyTuple_GET_ITEM(type->tp_mro, 1);
    PyTuple_SET_ITEM(type->tp_bases, 0, Py_NewRef(uuid_type));
    PyTuple_SET_ITEM(type->tp_mro, 1, Py_NewRef(uuid_type));
    type->tp_base = (PyTypeObject*)Py_NewRef(uuid_type);
    Py_DECREF(old_bases);
    Py_DECREF(old_mro);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        Py_DECREF(old_base); /* a heap type owns its base; a static one does not */
    }
    PyType_Modified(type);
    return 0;
}

static PyObject* STATIC_UNDER = NULL; /* the class ForeignUUID was patched under */

static PyObject* patch_under(PyObject* module, PyObject* uuid_type) {
    if (STATIC_UNDER == NULL) {
        if (patch(&ForeignUUID, uuid_type) < 0) {
            return NULL;
        }
        STATIC_UNDER = Py_NewRef(uuid_type);
    } else if (STATIC_UNDER != uuid_type) {
        PyErr_Format(PyExc_RuntimeError, "ForeignUUID is patched under %R already", STATIC_UNDER);
        return NULL;
    }
    return Py_NewRef((PyObject*)&ForeignUUID);
}

static PyObject* heap_type_under(PyObject* module, PyObject* uuid_type) {
    PyObject* bases = PyTuple_Pack(1, (PyObject*)&Placeholder);
    if (bases == NULL) {
        return NULL;
    }
    PyObject* type = PyType_FromSpecWithBases(&heap_spec, bases);
    Py_DECREF(bases);
    if (type == NULL) {
        return NULL;
    }
    if (patch((PyTypeObject*)type, uuid_type) < 0) {
        Py_DECREF(type);
        return NULL;
    }
    return type;
}

static PyObject* c_subclass_of(PyObject* module, PyObject* uuid_type) {
    PyObject* bases = PyTuple_Pack(1, uuid_type);
    if (bases == NULL) {
        return NULL;
    }
    PyObject* type = PyType_FromSpecWithBases(&c_subclass_spec, bases);
    Py_DECREF(bases);
    return type;
}

static PyObject* has_own_layout(PyObject* module, PyObject* object) {
    return PyBool_FromLong(is_foreign(object));
}

static PyMethodDef module_methods[] = {
    {"patch_under", patch_under, METH_O,
     "patch_under(cls): the static ForeignUUID, made a subclass of cls (once)."},
    {"heap_type_under", heap_type_under, METH_O,
     "heap_type_under(cls): a new heap type of the same layout, made a subclass of cls."},
    {"c_subclass_of", c_subclass_of, METH_O,
     "c_subclass_of(cls): a new subclass of cls made in C, with a __new__ of its own."},
    {"has_own_layout", has_own_layout, METH_O,
     "has_own_layout(obj): whether obj is an instance of one of these types."},
    {NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "foreign_uuid",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit_foreign_uuid(void) {
    if (PyType_Ready(&Placeholder) < 0 || PyType_Ready(&ForeignUUID) < 0) {
        return NULL;
    }
    PyObject* module = PyModule_Create(&module_def);
    if (module != NULL &&
        PyModule_AddObjectRef(module, "ForeignUUID", (PyObject*)&ForeignUUID) < 0) {
        Py_CLEAR(module);
    }
    return module;
}
