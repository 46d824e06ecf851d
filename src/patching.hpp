// Swapping the entry point of a Python function for a native replacement, and
// handing calls a replacement does not settle back to the entry it replaced.
#pragma once

#include "host.hpp"
#include "names.hpp"

#include <span>

namespace korvane {

// Where install() finds the function that a row replaces.
enum class Reach {
    module_function,  // uuid.NAME
    method,           // UUID.NAME
    class_method,     // UUID.NAME.__func__
    property,         // UUID.NAME.fget
};

// One function of uuid.py and its native replacement. Each unit lists its own
// rows; module.cpp patches and restores them.
struct Row {
    const char* name;
    VectorcallFn replacement;
    Reach reach;
    // Whether install() fails without it; an optional row that the module
    // lacks is passed over.
    bool required = true;
    // Whether the running version's uuid.py defines it: a function found under
    // a name it lacks (a backport, say) is user code, and never patched.
    bool in_uuid_py = true;
};

// The row of a function that uuid.py has only with uuid6() to uuid8() (from
// 3.14): never patched before, patched where it is found from then on.
constexpr Row v6_to_v8_row(const char* name, VectorcallFn replacement, Reach reach) noexcept {
    return {.name = name,
            .replacement = replacement,
            .reach = reach,
            .required = false,
            .in_uuid_py = compat::STDLIB_HAS_V6_TO_V8};
}

int patch_function(PyObject* function, VectorcallFn replacement) noexcept;
int restore_function(PyObject* function) noexcept;

// The interpreter specialises property loads into a direct call of the
// getter's code, guarded only by the owning class's version tag, which would
// bypass the getter's swapped entry point. While patched, a UUID property
// carries a type that is property in all but identity (a subclass of the same
// name, layout and behaviour), which the interpreter does not specialise, so
// every load goes through property.__get__ and the getter's entry point.
int route_property_loads(PyObject* property) noexcept;
void unroute_property_loads(PyObject* property) noexcept;

// Calls the entry point `callable` had before patch_function swapped it, with
// the arguments unchanged. The saved entry points live as long as the process;
// the attribute on the function is there to be seen, and marks for install()
// and uninstall() what was patched; no call reads it.
PyObject* call_original(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept;

// What a replacement made: a result (ready), an error (failed), or nothing
// yet, the call being one for the code it replaced (hand_on).
using Made = Result<PyObject*>;

inline Made made(PyObject* object) noexcept {
    return object != nullptr ? Made::ready(object) : Made::failed();
}

// A replacement's answer: what it made, or the original's answer to the call
// unchanged.
inline PyObject* answer(Made outcome, PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept {
    if (outcome.outcome == Outcome::hand_on) {
        return call_original(callable, args, nargsf, kwnames);
    }
    return outcome.value;
}

// What korvane's own generators raise, with TypeError, for a call the patched
// functions would hand on: they have no original to hand it to.
inline constexpr const char INVALID_ARGUMENTS[] = "invalid uuid function arguments";

// The answer of one of korvane's own functions, which have no original: a call
// they do not settle is refused with TypeError(refusal).
inline PyObject* answer_own(Made outcome, const char* refusal) noexcept {
    if (outcome.outcome == Outcome::hand_on) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return nullptr;
    }
    return outcome.value;
}

// The position in `parameters` of the one a keyword names, or
// parameters.size() for none. Calls compiled from source pass interned names,
// so identity settles most keywords before any text is compared.
inline size_t parameter_named(PyObject* keyword, std::span<const Name> parameters) noexcept {
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (keyword == interned(parameters[i])) {
            return i;
        }
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (PyUnicode_EqualToUTF8(keyword, NAME_TEXTS[index(parameters[i])]) == 1) {
            return i;
        }
    }
    return parameters.size();
}

// Binds a call's arguments to a fixed parameter list: `positional` values first,
// then each keyword by name. Parameters not given stay null. Reports false
// ("hand on") for more positional values than `positional_limit`, a keyword
// that names no parameter, or a keyword for a parameter already given: the
// interpreter or the original then raises its own error for the call.
inline bool bind_arguments(PyObject* const* positional, Py_ssize_t positional_count,
                           PyObject* kwnames, std::span<const Name> parameters,
                           Py_ssize_t positional_limit, PyObject** bound) noexcept {
    if (positional_count > positional_limit) {
        return false;
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
        bound[i] = static_cast<Py_ssize_t>(i) < positional_count ? positional[i] : nullptr;
    }
    PyObject* const* keyword_values = positional + positional_count;
    for (Py_ssize_t k = 0; k < keyword_count(kwnames); ++k) {
        size_t parameter = parameter_named(PyTuple_GET_ITEM(kwnames, k), parameters);
        if (parameter == parameters.size() || bound[parameter] != nullptr) {
            return false;
        }
        bound[parameter] = keyword_values[k];
    }
    return true;
}

}  // namespace korvane
