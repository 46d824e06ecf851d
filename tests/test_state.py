"""Pickling state, refused assignment and UUID._from_int (which uuid.py has
from 3.14)."""

import abc
import copy
import enum
import pickle
import sys
import types
import uuid
from unittest import mock

import pytest

import korvane
from support import (
    Number,
    assert_warm_sites_follow,
    if_stdlib_v6_to_v8,
    outcome,
    run_python,
    slots,
    stdlib_outcome,
    stdlib_outcomes,
    stdlib_v6_to_v8,
)

SAFE = uuid.SafeUUID.safe
UNSAFE = uuid.SafeUUID.unsafe
UNKNOWN = uuid.SafeUUID.unknown
BIG = 2**100 + 12345
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


class PickledSubclass(uuid.UUID):
    pass


class Lookalike:
    """Has the slots' names but not their place: not a UUID."""

    __slots__ = ("int", "is_safe", "__weakref__")


def by_slots(value):
    """A made object (a UUID, a Lookalike) by its class and what its slots
    hold, so that two runs can be compared; anything else as it is."""
    if isinstance(value, (uuid.UUID, Lookalike)) and not isinstance(value, mock.Mock):
        return type(value), getattr(value, "int", None), getattr(value, "is_safe", None)
    return value


def stdlib_by_slots(call):
    """What call() gives without korvane, made objects shown by their slots."""
    return stdlib_outcome(lambda: by_slots(call()))


def fresh(is_safe=UNKNOWN, value=BIG, cls=uuid.UUID):
    return cls(int=value, is_safe=is_safe)


# --- pickling and copying -------------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("is_safe", [UNKNOWN, SAFE, UNSAFE], ids=str)
def test_pickle_round_trip_is_native(installed, probe, protocol, is_safe):
    u = fresh(is_safe)
    back = probe.native(lambda: pickle.loads(pickle.dumps(u, protocol)))
    assert slots(back) == slots(u) and back is not u


@pytest.mark.parametrize("is_safe, state", [
    (UNKNOWN, {"int": BIG}),
    (SAFE, {"int": BIG, "is_safe": 0}),
    (UNSAFE, {"int": BIG, "is_safe": -1}),
], ids=str)
def test_state_holds_the_slot_int_and_the_is_safe_value(installed, probe, is_safe, state):
    u = fresh(is_safe)
    got = probe.native(u.__getstate__)
    assert got == state and list(got) == list(state)
    assert got["int"] is u.int


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pickled_bytes_equal_the_standard_librarys(installed, probe, protocol):
    shared = 2**127 + 3
    u = fresh(SAFE)
    # Repeated objects and a shared int exercise the pickler's memo.
    values = [u, u, fresh(UNSAFE), fresh(UNKNOWN, shared), fresh(SAFE, shared),
              fresh(UNKNOWN, 0), fresh(SAFE, cls=PickledSubclass)]
    dump = lambda: pickle.dumps(values, protocol)  # noqa: E731
    native = probe.native(dump)
    stdlib = stdlib_outcomes(
        {"dumped": dump, "loaded": lambda: [slots(v) for v in pickle.loads(native)]}
    )
    assert ("value", native) == stdlib["dumped"]
    # Each side loads what the other wrote.
    expected = [slots(v) for v in values]
    assert [slots(v) for v in probe.native(lambda: pickle.loads(stdlib["dumped"][1]))] == expected
    assert stdlib["loaded"] == ("value", expected)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy], ids=lambda f: f.__name__)
@pytest.mark.parametrize("is_safe", [UNKNOWN, SAFE, UNSAFE], ids=str)
def test_copies_are_native(installed, probe, duplicate, is_safe):
    u = fresh(is_safe)
    made = probe.native(lambda: duplicate(u))
    assert slots(made) == slots(u) and made is not u


def test_warm_call_sites_reach_the_native_code(probe):
    u = fresh(SAFE)

    def assign():
        try:
            u.x = 1
        except TypeError as error:
            return str(error)

    assert_warm_sites_follow(
        probe,
        lambda: pickle.loads(pickle.dumps(u, 2)),
        lambda: pickle.loads(pickle.dumps(u, 0)),
        lambda: copy.copy(u),
        lambda: copy.deepcopy(u),
        assign,
        *if_stdlib_v6_to_v8([
            lambda: uuid.UUID._from_int(7),
            lambda: PickledSubclass._from_int(7),
        ]),
    )


# --- __setstate__ ----------------------------------------------------------------------------


class PlainDict(dict):
    pass


class RewritingDict(dict):
    def __getitem__(self, key):
        return 77 if key == "int" else super().__getitem__(key)


class DenyingDict(dict):
    def __contains__(self, key):
        return False


class ZeroIndex:
    def __index__(self):
        return 0

    def __repr__(self):
        # The test's id: the same in every test process.
        return "ZeroIndex()"


@pytest.mark.parametrize("state", [
    {"int": BIG},
    {"int": BIG, "is_safe": None},
    {"int": BIG, "is_safe": 0},
    {"int": BIG, "is_safe": -1},
    {"int": BIG, "is_safe": False},
    # Python 3.7 pickled the member itself.
    {"int": BIG, "is_safe": SAFE},
    {"int": BIG, "is_safe": UNSAFE},
    {"int": BIG, "is_safe": UNKNOWN},
    {"int": "not an int", "is_safe": 0},
], ids=repr)
def test_setstate_is_native_for_pickled_states(installed, probe, state):
    u = fresh(SAFE, value=1)
    assert probe.native(lambda: u.__setstate__(state)) is None
    expected = fresh(SAFE, value=1)
    assert stdlib_outcome(lambda: expected.__setstate__(state)) == ("value", None)
    assert slots(u) == slots(expected)
    assert u.int is state["int"]


@pytest.mark.parametrize("entry, member", [
    ("safe", UNKNOWN),
    (1.5, UNKNOWN),
    (2**100, UNKNOWN),
    (5, UNKNOWN),
    (True, UNKNOWN),
    (ZeroIndex(), SAFE),
], ids=repr)
def test_setstate_restores_unreadable_is_safe_as_unknown(installed, probe, entry, member):
    # The standard library raises ValueError from SafeUUID(entry); korvane keeps
    # the value and makes no error of a flag that only describes its origin.
    state = {"int": BIG, "is_safe": entry}
    u = fresh(SAFE, value=1)
    probe.native(lambda: u.__setstate__(state))
    assert slots(u) == (uuid.UUID, BIG, member)
    assert stdlib_outcome(lambda: fresh().__setstate__(state))[1] is ValueError


class CollidesWithIsSafe:
    """A state key that the lookup of "is_safe" meets and cannot compare."""

    def __hash__(self):
        return hash("is_safe")

    def __eq__(self, other):
        raise LookupError("cannot compare")


def test_setstate_raises_what_looking_up_is_safe_raises():
    state = {"int": BIG, CollidesWithIsSafe(): "safe"}
    u = fresh(SAFE, value=1)
    expected = outcome(lambda: u.__setstate__(state)), slots(u)
    assert expected[0][1] is LookupError
    korvane.install()
    u = fresh(SAFE, value=1)
    assert (outcome(lambda: u.__setstate__(state)), slots(u)) == expected


def test_setstate_holds_what_it_read_from_a_state_that_changes(installed):
    value = int("7" * 35)

    class Clearing:
        def __index__(self):
            state.clear()
            return -1

    state = {"int": value, "is_safe": Clearing()}
    expected = int("7" * 35)
    del value
    u = fresh(SAFE, value=1)
    u.__setstate__(state)
    assert state == {} and u.int == expected and u.is_safe is UNSAFE
    only_in_a_slot = fresh(value=int("7" * 35))
    assert sys.getrefcount(u.int) == sys.getrefcount(only_in_a_slot.int)


# --- __getstate__ ----------------------------------------------------------------------------


def uninitialised(**set_slots):
    u = uuid.UUID.__new__(uuid.UUID)
    for name, value in set_slots.items():
        object.__setattr__(u, name, value)
    return u


@pytest.mark.parametrize("make", [
    lambda: uninitialised(),
    lambda: uninitialised(int=5),
    lambda: uninitialised(is_safe=SAFE),
], ids=["empty", "int-only", "is-safe-only"])
@pytest.mark.parametrize("call", [
    lambda u: u.__getstate__(),
    lambda u: pickle.dumps(u),
    lambda u: copy.copy(u),
], ids=["getstate", "pickle", "copy"])
def test_uninitialised_instances_refuse_to_give_state(installed, make, call):
    u = make()
    assert outcome(lambda: call(u)) == (
        "raises", RuntimeError, "korvane: UUID state slots are null")
    # The standard library reports the missing attribute instead.
    assert stdlib_outcome(lambda: call(u))[1] is AttributeError


def with_slots(**values):
    u = fresh()
    for name, value in values.items():
        object.__setattr__(u, name, value)
    return u


@pytest.mark.parametrize("u", [
    with_slots(int="text"),
    with_slots(int=-5, is_safe=SAFE),
    with_slots(is_safe=object()),
    with_slots(is_safe=None),
], ids=["int-text", "int-negative", "is-safe-object", "is-safe-none"])
def test_odd_slots_give_the_standard_librarys_state(installed, probe, u):
    # The state copies what the slots hold; only is_safe's value is looked up.
    got = probe.native(lambda: outcome(u.__getstate__))
    assert got == stdlib_outcome(u.__getstate__)


# --- __setattr__ -----------------------------------------------------------------------------


IMMUTABLE = ("raises", TypeError, "UUID objects are immutable")


@pytest.mark.parametrize("name", ["x", "int", "is_safe", "hex", "__class__", "__dict__"])
def test_assignment_to_a_uuid_is_refused_natively(installed, probe, name):
    u = fresh()
    assign = lambda: setattr(u, name, 5)  # noqa: E731
    assert probe.native(lambda: outcome(assign)) == IMMUTABLE == stdlib_outcome(assign)
    assert slots(u) == slots(fresh())


class Plain(uuid.UUID):
    pass


class Slotted(uuid.UUID):
    __slots__ = ("extra",)


class OwnSetattr(uuid.UUID):
    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)


class Name(str):
    pass


# uuid.py refuses every attribute of every instance, a subclass's included,
# unless the subclass has a __setattr__ of its own.
@pytest.mark.parametrize("cls", [uuid.UUID, Plain, Slotted, OwnSetattr],
                         ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("name", ["extra", "int", "is_safe", Name("int")], ids=repr)
def test_assignment_follows_the_standard_library_for_subclasses(installed, probe, cls, name):
    def assign():
        u = fresh(cls=cls)
        setattr(u, name, 5)
        return slots(u)

    expected = stdlib_outcome(assign)
    if cls is OwnSetattr:
        assert outcome(assign) == expected
    else:
        assert probe.native(lambda: outcome(assign)) == expected == IMMUTABLE


# uuid.py's method raises whatever it is given, as long as it is bound.
@pytest.mark.parametrize("args", [
    (fresh(), 5, 1),
    (5, "x", 1),
    (mock.Mock(spec=uuid.UUID), "x", 1),
], ids=["name not str", "self an int", "self a Mock"])  # fmt: skip
def test_direct_calls_with_any_arguments_are_refused_natively(installed, probe, args):
    call = lambda: uuid.UUID.__setattr__(*args)  # noqa: E731
    assert probe.native(lambda: outcome(call)) == stdlib_outcome(call) == IMMUTABLE


def uuid_enum_statement():
    class Identifier(uuid.UUID, enum.Enum):
        FIRST = "972ce4eb-a95f-4a56-9339-68c208a76f18"

    return Identifier


# An enum sets attributes on its members: with UUID values that must fail as
# it fails without korvane (Django's Choices rely on it to refuse UUIDs).
@pytest.mark.parametrize("make", [
    lambda: enum.Enum("E", {"A": "972ce4eb-a95f-4a56-9339-68c208a76f18"}, type=uuid.UUID),
    uuid_enum_statement,
], ids=["functional", "class statement"])  # fmt: skip
def test_an_enum_of_uuids_fails_as_without_korvane(installed, make):
    assert outcome(make) == stdlib_outcome(make)


# --- _from_int -------------------------------------------------------------------------------


@stdlib_v6_to_v8
@pytest.mark.parametrize("value", [0, 1, 2**30, BIG, 2**128 - 1, True, Number(9)], ids=repr)
def test_from_int_is_native_and_keeps_the_int_object(installed, probe, value):
    made = probe.native(lambda: uuid.UUID._from_int(value))
    assert slots(made) == (uuid.UUID, value, UNKNOWN)
    assert made.int is value
    assert stdlib_by_slots(lambda: uuid.UUID._from_int(value)) == ("value", slots(made))


class LoudRepr(int):
    def __repr__(self):
        return "LoudRepr!"


class FailingRepr(int):
    def __repr__(self):
        raise KeyError("no repr")


@pytest.mark.parametrize("value", [
    -1, 2**128, 2**150, -(2**128), LoudRepr(-3), FailingRepr(2**200),
], ids=["-1", "2**128", "2**150", "-2**128", "subclass-repr", "failing-repr"])
@stdlib_v6_to_v8
def test_from_int_out_of_range_reaches_the_standard_librarys_assert(installed, probe, value):
    got = probe.handed_on(lambda: outcome(lambda: uuid.UUID._from_int(value)))
    assert got[1] in (AssertionError, KeyError)
    assert got == stdlib_outcome(lambda: uuid.UUID._from_int(value))


@stdlib_v6_to_v8
def test_from_int_out_of_range_passes_when_asserts_are_compiled_out():
    # PYTHONOPTIMIZE is read when an interpreter starts: a fresh one.
    result = run_python("""
        import uuid, korvane
        korvane.install()
        print(uuid.UUID._from_int(-1).int, uuid.UUID._from_int(2**128).int == 2**128)
    """, env={"PYTHONOPTIMIZE": "1"})
    assert result.stdout.split() == ["-1", "True"]


@stdlib_v6_to_v8
def test_from_int_on_a_subclass_skips_its_new_and_init(installed, probe):
    calls = []

    class Tracked(uuid.UUID):
        def __new__(cls, *args, **kwargs):
            calls.append("new")
            return super().__new__(cls)

        def __init__(self, *args, **kwargs):
            calls.append("init")

    made = probe.native(lambda: Tracked._from_int(BIG))
    assert slots(made) == (Tracked, BIG, UNKNOWN) and calls == []
    assert stdlib_by_slots(lambda: Tracked._from_int(BIG)) == ("value", slots(made))


class Abstract(uuid.UUID, metaclass=abc.ABCMeta):
    @abc.abstractmethod
    def needed(self): ...


class ClaimsUUID:
    __bases__ = (uuid.UUID,)


def from_int(*args):
    """The function behind UUID._from_int, called as it is, unbound."""
    return uuid.UUID.__dict__["_from_int"].__func__(*args)


# Everything else goes to the standard library: (call on a UUID u, whether the
# body runs). A call's effect on u counts as much as its result.
HANDED_ON = [
    *if_stdlib_v6_to_v8([
        ("float", lambda u: uuid.UUID._from_int(1.0), True),
        ("str", lambda u: uuid.UUID._from_int("1"), True),
        ("none", lambda u: uuid.UUID._from_int(None), True),
        ("keyword", lambda u: uuid.UUID._from_int(value=5), True),
        ("no-value", lambda u: uuid.UUID._from_int(), False),
        ("two-values", lambda u: uuid.UUID._from_int(1, 2), False),
        ("cls-not-type", lambda u: from_int(5, 1), True),
        ("cls-claims-uuid", lambda u: from_int(ClaimsUUID(), 1), True),
        ("cls-lookalike", lambda u: from_int(Lookalike, 1), True),
        ("cls-abstract", lambda u: Abstract._from_int(1), True),
        ("cls-mock", lambda u: from_int(mock.Mock(spec=uuid.UUID), 1), True),
    ]),
    ("getstate-int", lambda u: uuid.UUID.__getstate__(5), True),
    ("getstate-mock", lambda u: uuid.UUID.__getstate__(
        mock.Mock(spec=uuid.UUID, int=5, is_safe=UNKNOWN)), True),
    ("getstate-keyword", lambda u: uuid.UUID.__getstate__(self=u), True),
    ("getstate-extra", lambda u: uuid.UUID.__getstate__(u, 1), False),
    ("setstate-no-state", lambda u: u.__setstate__(), False),
    ("setstate-keyword", lambda u: u.__setstate__(state={"int": 5}), True),
    ("setstate-missing-int", lambda u: u.__setstate__({"is_safe": 0}), True),
    ("setstate-empty", lambda u: u.__setstate__({}), True),
    ("setstate-list", lambda u: u.__setstate__([("int", 5)]), True),
    ("setstate-none", lambda u: u.__setstate__(None), True),
    ("setstate-mapping-proxy", lambda u: u.__setstate__(
        types.MappingProxyType({"int": 5, "is_safe": -1})), True),
    ("setstate-rewriting-dict", lambda u: u.__setstate__(RewritingDict(int=5, is_safe=0)), True),
    ("setstate-plain-dict-subclass", lambda u: u.__setstate__(PlainDict(int=5, is_safe=0)), True),
    ("setstate-denying-dict", lambda u: u.__setstate__(DenyingDict(int=5, is_safe=0)), True),
    ("setstate-mock", lambda u: uuid.UUID.__setstate__(
        mock.Mock(spec=uuid.UUID), {"int": 5}), True),
    ("setattr-keywords", lambda u: uuid.UUID.__setattr__(u, name="x", value=1), True),
    ("setattr-two-args", lambda u: uuid.UUID.__setattr__(u, "x"), False),
]


def effect(call):
    u = fresh(SAFE, value=3)
    return outcome(lambda: by_slots(call(u))), slots(u)


@pytest.mark.parametrize(
    "call, runs_body", [c[1:] for c in HANDED_ON], ids=[c[0] for c in HANDED_ON]
)
def test_other_calls_give_the_standard_librarys_outcome(installed, probe, call, runs_body):
    got, started = probe.python_calls(lambda: effect(call))
    # Shapes the interpreter refuses while binding arguments never start the body.
    assert bool(started) == runs_body
    assert ("value", got) == stdlib_outcome(lambda: effect(call))


# --- references ------------------------------------------------------------------------------


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


class Five:
    def __index__(self):
        return 5


REFERENCE_CASES = {
    "pickle": lambda o: pickle.loads(pickle.dumps(o["safe"])),
    "deepcopy": lambda o: copy.deepcopy(o["unsafe"]),
    "getstate-null": lambda o: o["empty"].__getstate__(),
    "getstate-no-value": lambda o: o["odd"].__getstate__(),
    "setstate": lambda o: fresh().__setstate__(o["state"]),
    "setstate-failed-call": lambda o: fresh().__setstate__(o["state-five"]),
    "setstate-overflow": lambda o: fresh().__setstate__(o["state-big"]),
    "setattr": lambda o: setattr(o["safe"], "x", o["value"]),
    "setattr-subclass": lambda o: setattr(o["subclass"], "extra", o["value"]),
    "setattr-subclass-int": lambda o: setattr(o["subclass"], "int", o["value"]),
    **if_stdlib_v6_to_v8({
        "from-int": lambda o: uuid.UUID._from_int(o["value"]),
        "from-int-subclass": lambda o: PickledSubclass._from_int(o["value"]),
        "from-int-range": lambda o: uuid.UUID._from_int(o["too-big"]),
    }),
}


@pytest.mark.parametrize("case", REFERENCE_CASES)
def test_no_references_are_leaked(installed, case):
    value = int("9" * 30)
    valueless = types.SimpleNamespace()
    objects = {
        "value": value,
        "too-big": 2**200 + 1,
        "safe": fresh(SAFE, value),
        "unsafe": fresh(UNSAFE, value),
        "empty": uuid.UUID.__new__(uuid.UUID),
        "odd": with_slots(int=value, is_safe=valueless),
        "valueless": valueless,
        "subclass": fresh(cls=PickledSubclass),
        "state": {"int": value, "is_safe": -1},
        "state-five": {"int": value, "is_safe": Five()},
        "state-big": {"int": value, "is_safe": 2**200},
        "members": (SAFE, UNSAFE, UNKNOWN),
        "class": PickledSubclass,
    }
    watched = [*objects.values(), *objects["members"], *objects["state-five"].values(),
               *objects["state-big"].values()]
    call = REFERENCE_CASES[case]
    outcome(lambda: call(objects))
    before = counts(watched)
    for _ in range(200):
        outcome(lambda: call(objects))
    assert counts(watched) == before
