"""The entry-point swap of one function, its saved original, and calls handed on
to it, as seen from Python."""

import contextlib
import datetime
import functools
import os
import types
import uuid

import pytest

import korvane
from support import (
    ORIGINAL,
    STDLIB_HAS_V6_TO_V8,
    entry_point,
    entry_state,
    if_stdlib_v6_to_v8,
    outcome,
    warm,
)


@contextlib.contextmanager
def without_saved_original(function):
    """Takes the saved-original attribute away, as user code might, and puts
    it back so that uninstall() can still restore the function."""
    capsule = function.__dict__.pop(ORIGINAL)
    try:
        yield
    finally:
        function.__dict__[ORIGINAL] = capsule


class _WideInt(int):
    """An int beyond 128 bits that uuid.py can still render through to_bytes()."""

    def to_bytes(self, *args, **kwargs):
        return int.to_bytes(self % 2**128, *args, **kwargs)


def _out_of_range_instance():
    # A real UUID whose slot holds a value no native path takes, so that every
    # replacement hands calls on it to uuid.py, which still answers them.
    u = uuid.UUID(int=5)
    object.__setattr__(u, "int", _WideInt(2**160 + 0x12345678_1234_5678_1234_567812345678))
    return u


ODD = _out_of_range_instance()
# Not a UUID at all, though it has what uuid.py's methods read.
LOOKALIKE = types.SimpleNamespace(
    int=0x12345678_1234_5678_1234_567812345678,
    is_safe=uuid.SafeUUID.unknown,
    hex="12345678123456781234567812345678",
)
BRACED_DIGITS = "{12345678123456781234567812345678}"

# Calls that every replacement hands on to uuid.py, whatever it settles
# natively: unusual shapes, receivers that are not UUIDs, slots out of range.
HANDED_ON_CALLS = {
    "uuid1(node='x')": lambda: uuid.uuid1(node="x"),
    "uuid3 by keyword": lambda: uuid.uuid3(namespace=uuid.NAMESPACE_DNS, name="python.org"),
    "uuid3 of a str namespace": lambda: uuid.uuid3("not a uuid", "x"),
    "uuid4(1)": lambda: uuid.uuid4(1),
    "uuid4(bogus=1)": lambda: uuid.uuid4(bogus=1),
    "uuid5 of an int name": lambda: uuid.uuid5(uuid.NAMESPACE_URL, 42),
    **if_stdlib_v6_to_v8({
        "uuid7(1)": lambda: uuid.uuid7(1),
        "uuid8(a='x')": lambda: uuid.uuid8(a="x"),
        "_from_int(1.0)": lambda: uuid.UUID._from_int(1.0).int,
    }),
    "UUID('bad')": lambda: uuid.UUID("bad"),
    "UUID()": lambda: uuid.UUID(),
    "UUID(int=-1)": lambda: uuid.UUID(int=-1),
    "UUID(bytes=short)": lambda: uuid.UUID(bytes=b"short"),
    "UUID(Hex=...)": lambda: uuid.UUID(Hex="12345678123456781234567812345678"),
    "UUID(braced digits)": lambda: uuid.UUID(BRACED_DIGITS),
    "__str__ of a lookalike": lambda: uuid.UUID.__str__(LOOKALIKE),
    "__lt__ of a lookalike": lambda: uuid.UUID.__lt__(LOOKALIKE, uuid.NAMESPACE_DNS),
    "__hash__ of a lookalike": lambda: uuid.UUID.__hash__(LOOKALIKE),
    "__int__ of a lookalike": lambda: uuid.UUID.__int__(LOOKALIKE),
    "__getstate__ of a lookalike": lambda: uuid.UUID.__getstate__(LOOKALIKE),
    ".hex getter of a lookalike": lambda: uuid.UUID.hex.fget(LOOKALIKE),
    "__setstate__ of a list": lambda: uuid.UUID.__setstate__(ODD, [("int", 1)]),
    "str, slot out of range": lambda: str(ODD),
    "repr, slot out of range": lambda: repr(ODD),
    ".urn, slot out of range": lambda: ODD.urn,
    ".fields, slot out of range": lambda: ODD.fields,
}


@pytest.mark.parametrize("call", HANDED_ON_CALLS.values(), ids=HANDED_ON_CALLS)
def test_handed_on_calls_behave_exactly_as_the_standard_library(probe, call):
    expected, stdlib_started = probe.python_calls(lambda: outcome(call))
    korvane.install()
    got, started = probe.python_calls(lambda: outcome(call))
    assert got == expected
    # The hand-on enters the very function of uuid.py that was called; what
    # that function calls in turn may be settled natively.
    assert started[:1] == stdlib_started[:1]


# One function of each kind that install() patches: module function, method,
# the function behind a classmethod, a property getter.
FUNCTIONS = {
    "uuid4": lambda: uuid.uuid4,
    "UUID.__str__": lambda: uuid.UUID.__str__,
    **if_stdlib_v6_to_v8({"UUID._from_int": lambda: uuid.UUID._from_int.__func__}),
    "UUID.hex": lambda: uuid.UUID.hex.fget,
}


@pytest.mark.parametrize("find", FUNCTIONS.values(), ids=FUNCTIONS)
def test_patching_swaps_the_entry_in_place_and_saves_the_interpreters(find):
    function = find()

    def identity():
        return (function.__code__, function.__defaults__, function.__name__, function.__qualname__)

    before = identity()
    function.user_attribute = "kept"
    try:
        korvane.install()
        assert find() is function
        assert identity() == before
        assert entry_state(function) == "patched"
        assert sorted(function.__dict__) == sorted([ORIGINAL, "user_attribute"])

        korvane.uninstall()
        assert entry_state(function) == "original"
        assert function.__dict__ == {"user_attribute": "kept"}
    finally:
        del function.user_attribute


def test_a_function_met_under_another_rows_name_keeps_its_own_behaviour():
    korvane.install()
    str_replacement = entry_point(uuid.UUID.__str__)
    korvane.uninstall()
    function = uuid.UUID.__str__
    # The __repr__ row finds the __str__ function: giving it the repr
    # replacement would make str() print the repr form.
    uuid.UUID.__repr__ = function
    u = uuid.UUID(int=1)
    expected = str(u)

    korvane.install()
    assert entry_state(function) == "patched"
    assert entry_point(function) == str_replacement
    assert repr(u) == str(u) == expected

    korvane.uninstall()
    assert entry_state(function) == "original"


def test_functions_that_user_code_put_in_a_table_are_left_alone():
    def fixed_uuid4():
        return "fixed"

    def tagged_str(self):
        return "tagged"

    uuid.uuid4 = fixed_uuid4
    uuid.UUID.__str__ = tagged_str
    korvane.install()
    assert korvane.installed()
    assert entry_state(fixed_uuid4) == "original"
    assert entry_state(tagged_str) == "original"
    assert uuid.uuid4() == "fixed"
    assert str(uuid.UUID(int=1)) == "tagged"


# Functions with the names and code names of the rows that uuid.py has from
# 3.14, as a backport might put them in place.
def uuid6(node=None, clock_seq=None):
    return "backported uuid6"


def uuid7():
    return "backported uuid7"


def uuid8(a=None, b=None, c=None):
    return "backported uuid8"


class UUID:
    @classmethod
    def _from_int(cls, value):
        return "backported _from_int"


@pytest.mark.skipif(STDLIB_HAS_V6_TO_V8, reason="from 3.14 these are rows of uuid.py's own")
def test_functions_under_names_that_uuid_py_lacks_are_left_alone():
    # Before 3.14 uuid.py has no uuid6/7/8 or UUID._from_int, so whatever
    # Python function sits under those names is user code: install() must
    # neither patch it nor answer its calls.
    for function in (uuid6, uuid7, uuid8):
        setattr(uuid, function.__name__, function)
    uuid.UUID._from_int = UUID.__dict__["_from_int"]
    korvane.install()
    assert korvane.installed()
    functions = (uuid6, uuid7, uuid8, UUID._from_int.__func__)
    states = {function.__qualname__: entry_state(function) for function in functions}
    assert states == dict.fromkeys(states, "original")
    assert [uuid.uuid6(), uuid.uuid7(), uuid.uuid8(), uuid.UUID._from_int(1)] == [
        "backported uuid6", "backported uuid7", "backported uuid8", "backported _from_int"]
    korvane.uninstall()
    assert uuid.uuid7() == "backported uuid7"


def test_uninstall_restores_by_name_and_leaves_unpatched_functions_alone(installed):
    patched = uuid.uuid4

    def stand_in():
        return "stand-in"

    stand_in.marker = "mine"
    uuid.uuid4 = stand_in
    korvane.uninstall()

    assert entry_state(stand_in) == "original"
    assert stand_in.__dict__ == {"marker": "mine"}
    # No longer reachable by its name: it keeps korvane's entry and still works.
    assert entry_state(patched) == "patched"
    assert patched().version == 4


@pytest.mark.parametrize("find", FUNCTIONS.values(), ids=FUNCTIONS)
def test_handed_on_call_does_not_read_the_attribute(installed, find):
    # The attribute is there to be seen; calls handed on find the original in
    # korvane's own table, whatever user code did to the attribute.
    function = find()
    with without_saved_original(function):
        with pytest.raises(TypeError, match="korvane_unknown"):
            # An unknown keyword is handed on by every replacement.
            function(korvane_unknown=None)


def test_a_removed_attribute_changes_nothing_of_install_and_uninstall():
    korvane.install()
    del uuid.uuid4.__dict__[ORIGINAL]
    with pytest.raises(TypeError):
        uuid.uuid4(1)  # handed on
    korvane.install()  # installed already: nothing to do
    assert ORIGINAL not in uuid.uuid4.__dict__

    korvane.uninstall()
    assert korvane.installed() is False
    assert ORIGINAL not in uuid.uuid4.__dict__
    korvane.install()
    assert ORIGINAL in uuid.uuid4.__dict__
    del uuid.uuid4.__dict__[ORIGINAL]
    korvane.uninstall()
    # Patched while its attribute was away: install() gives it back.
    korvane.install()
    del uuid.uuid4.__dict__[ORIGINAL]
    korvane.uninstall()
    korvane.install()
    assert ORIGINAL in uuid.uuid4.__dict__
    korvane.uninstall()


NOT_CAPSULES = {"object": object(), "capsule of another name": datetime.datetime_CAPI}


@pytest.mark.parametrize("stranger", NOT_CAPSULES.values(), ids=NOT_CAPSULES)
def test_saved_original_replaced_by_a_stranger(installed, stranger):
    function = uuid.UUID.__str__
    function.__dict__[ORIGINAL] = stranger
    assert uuid.UUID.__str__(LOOKALIKE) == "12345678-1234-5678-1234-567812345678"
    korvane.uninstall()
    assert korvane.installed() is False
    assert entry_state(function) == entry_state(uuid.UUID.hex.fget) == "original"


class CallableInstance:
    def __call__(self):
        return "called"


NOT_A_FUNCTION = r"^korvane: cannot patch .*: not a Python function$"

UNPATCHABLE = {
    "builtin len": (lambda: len, lambda f: f("abc"), TypeError, NOT_A_FUNCTION),
    "builtin os.urandom": (lambda: os.urandom, lambda f: len(f(4)), TypeError, NOT_A_FUNCTION),
    "functools.partial": (
        lambda: functools.partial(len, "abc"),
        lambda f: f(),
        TypeError,
        NOT_A_FUNCTION,
    ),
    "callable instance": (
        CallableInstance,
        lambda f: f(),
        RuntimeError,
        r"^korvane: function has no vectorcall slot$",
    ),
}


@pytest.mark.parametrize("make, use, error, message", UNPATCHABLE.values(), ids=UNPATCHABLE)
def test_unpatchable_object_in_a_table_is_left_as_it_was(make, use, error, message):
    stranger = make()
    entry = entry_point(stranger)
    before = use(stranger)
    uuid.uuid4 = stranger

    with pytest.raises(error, match=message):
        korvane.install()
    assert korvane.installed() is False
    assert not hasattr(stranger, ORIGINAL)
    assert entry_point(stranger) == entry
    assert use(stranger) == before
    # The rows before it were patched; that is the partial install state.
    assert entry_state(uuid.uuid3) == "patched"


# Call sites of each shape the interpreter specialises for a Python callee:
# (function whose entry the site reaches, the site).
WARM_SITES = {
    "keyword call": (
        lambda: uuid.uuid3,
        lambda: uuid.uuid3(namespace=uuid.NAMESPACE_DNS, name="x"),
    ),
    "exact-args call": (lambda: uuid.UUID.__str__, lambda: uuid.UUID.__str__(LOOKALIKE)),
    "method call": (lambda: uuid.UUID.__str__, lambda: ODD.__str__()),
    "str()": (lambda: uuid.UUID.__str__, lambda: str(ODD)),
    "property load": (lambda: uuid.UUID.hex.fget, lambda: ODD.hex),
    "class call": (lambda: uuid.UUID.__init__, lambda: uuid.UUID(BRACED_DIGITS)),
    **if_stdlib_v6_to_v8({
        "classmethod call": (
            lambda: uuid.UUID._from_int.__func__,
            lambda: uuid.UUID._from_int(1.0).int,
        ),
    }),
}


@pytest.mark.parametrize("find, site", WARM_SITES.values(), ids=WARM_SITES)
def test_warm_call_sites_follow_install_and_uninstall(probe, find, site):
    expected = warm(site)()
    function = find()

    for _ in range(2):  # the second round warms the site again after uninstall()
        korvane.install()
        with without_saved_original(function):
            assert site() == expected
        # Last, as turning monitoring on may take the site's specialisation away.
        assert probe.handed_on(site) == expected
        korvane.uninstall()
        assert warm(site)() == expected
        assert entry_state(function) == "original"
