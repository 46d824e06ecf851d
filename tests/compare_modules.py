"""Results of two uuid modules (the one korvane patches and a second import of
uuid.py that it never touches) shown by what they hold, so that they compare:
the differential tests and the fuzz harness (fuzz/harness.py) both use it, and
it imports nothing but the standard library and tests/foreign_types.py."""

from foreign_types import has_own_layout

UNSET = object()  # an argument left out, a slot never set


def slot(u, name):
    """A slot of u, read by the member descriptor of its own module's UUID
    class (no uuid.py code runs), or UNSET if it was never set."""
    try:
        return getattr(type(u).__mro__[-2], name).__get__(u)
    except AttributeError:
        return UNSET


def showing(*modules):
    """shown(value, typed=True) for the objects of the modules given: a result
    by what it holds, so that the modules' objects compare; with typed false,
    an int subclass instance (bool among them) by its value alone."""
    uuid_classes = tuple(module.UUID for module in modules)
    safe_classes = tuple(module.SafeUUID for module in modules)

    def shown(value, typed=True):
        if isinstance(value, uuid_classes):
            if has_own_layout(value):
                return (type(value).__name__, "own layout", bytes(value.bytes))
            own = getattr(value, "__dict__", None)
            return (type(value).__name__, shown(slot(value, "int"), typed),
                    shown(slot(value, "is_safe"), typed), *([shown(own, typed)] if own else []))
        if isinstance(value, safe_classes):
            return ("SafeUUID", value.name)
        if isinstance(value, (tuple, list)):
            return type(value)(shown(item, typed) for item in value)
        if isinstance(value, dict):
            return {key: shown(item, typed) for key, item in value.items()}
        if isinstance(value, int) and type(value) is not int:
            return (type(value).__name__, int.__int__(value)) if typed else int.__int__(value)
        if isinstance(value, float):
            return ("float", repr(value))  # a NaN equals no other NaN
        if isinstance(value, type):
            return ("type", value.__qualname__)
        if value is UNSET:
            return "UNSET"
        return value

    return shown
