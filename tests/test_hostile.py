"""Hostile objects: arguments, slots, pickled states and module hooks whose
methods raise, lie or recurse. Every call must give a clear Python error or
exactly what the standard library gives, and none may bring the interpreter
down."""

import decimal
import functools
import pickle
import sys
import uuid

import pytest

import korvane
from support import (
    OWN_REFUSALS,
    TEXT,
    Blob,
    if_stdlib_v6_to_v8,
    ignore_int_subclass_from_int,
    newest_generator,
    odd_instance,
    outcome,
    stdlib_outcome,
    stdlib_outcomes,
)

pytestmark = ignore_int_subclass_from_int

RAW = bytes.fromhex("0123456789abcdef0123456789abcdef")
# No hook below recurses this often unless every failure is retried.
CALL_BUDGET = 5000


class Boom(Exception):
    pass


def boom(*_args, **_kwargs):
    raise Boom("hostile")


# --- hostile values ------------------------------------------------------------------


class IndexRaises(int):
    __index__ = boom


class EqRaises(int):
    __eq__ = __ne__ = boom
    __hash__ = int.__hash__


class HashRaises(int):
    __hash__ = boom


class EqualsAll(int):
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __hash__(self):
        return 0


class Lying(int):
    """Every operator the standard library applies gives something else."""

    def _lie(self, *_args):
        return -1

    __and__ = __rand__ = __or__ = __ror__ = __rshift__ = __lshift__ = _lie
    __lt__ = __le__ = __gt__ = __ge__ = lambda self, other: True

    def to_bytes(self, *args, **kwargs):
        return b"\xff" * 16


class LenRaises(str):
    __len__ = boom


class StrEqRaises(str):
    __eq__ = __ne__ = boom
    __hash__ = str.__hash__


class Emptying(str):
    """replace() and strip() lose the text."""

    def replace(self, *args):
        return ""

    strip = replace


class BytesLenLies(bytes):
    def __len__(self):
        return 15


class BytesGetitemRaises(bytes):
    __getitem__ = boom


class BytesRadd(bytes):
    def __radd__(self, other):
        return b""


class Indexable:
    """Not an int, but converts to one."""

    def __index__(self):
        return 5


class Sized:
    """Claims the size of each argument form, iterates as nothing sensible."""

    def __len__(self):
        return 16

    __iter__ = boom


# name: (value, the plain value it stands for or None, argument kinds it fits)
ALL_KINDS = {"int", "str", "bytes", "any"}
HOSTILE = {
    "int __index__ raises": (IndexRaises(5), 5, {"int", "any"}),
    "int __eq__ raises": (EqRaises(5), 5, {"int", "any"}),
    "int __hash__ raises": (HashRaises(5), 5, {"int", "any"}),
    "int equal to everything": (EqualsAll(5), 5, {"int", "any"}),
    "int operators lie": (Lying(5), 5, {"int", "any"}),
    "wide int operators lie": (Lying(2**127 + 5), 2**127 + 5, {"int", "any"}),
    "str __len__ raises": (LenRaises(TEXT), TEXT, {"str", "any"}),
    "str __eq__ raises": (StrEqRaises(TEXT), TEXT, {"str", "any"}),
    "str replace empties": (Emptying(TEXT), TEXT, {"str", "any"}),
    "bytes __len__ lies": (BytesLenLies(RAW), RAW, {"bytes", "any"}),
    "bytes __getitem__ raises": (BytesGetitemRaises(RAW), RAW, {"bytes", "any"}),
    "bytes __radd__ empties": (BytesRadd(RAW), RAW, {"bytes", "any"}),
    "object with __index__": (Indexable(), None, ALL_KINDS),
    "object with __len__": (Sized(), None, ALL_KINDS),
}


def timeless(u):
    """What a time-based UUID made from explicit arguments always shows."""
    return u.version, u.variant, u.node, u.clock_seq


def restored(value):
    u = uuid.UUID(int=1)
    u.__setstate__({"int": value})
    return u


OTHER = uuid.UUID(int=5)

# name: (argument kind, use); use(x) is the call that meets x.
USES = {
    "UUID(x)": ("str", lambda x: uuid.UUID(x)),
    "UUID(hex=x, version=4)": ("str", lambda x: uuid.UUID(hex=x, version=4)),
    "UUID(bytes=x)": ("bytes", lambda x: uuid.UUID(bytes=x)),
    "UUID(bytes_le=x)": ("bytes", lambda x: uuid.UUID(bytes_le=x)),
    "UUID(int=x)": ("int", lambda x: uuid.UUID(int=x)),
    "UUID(int=x, version=4)": ("int", lambda x: uuid.UUID(int=x, version=4)),
    "UUID(int=1, version=x)": ("int", lambda x: uuid.UUID(int=1, version=x)),
    "UUID(fields=(x, ...))": ("int", lambda x: uuid.UUID(fields=(x, 0, 0, 0, 0, 0))),
    "UUID(fields=(..., x))": ("int", lambda x: uuid.UUID(fields=[0, 0, 0, 0, 0, x])),
    "uuid3(ns, x)": ("str", lambda x: uuid.uuid3(uuid.NAMESPACE_DNS, x)),
    "uuid5(ns, x)": ("bytes", lambda x: uuid.uuid5(uuid.NAMESPACE_URL, x)),
    "uuid5(ns, str x)": ("str", lambda x: uuid.uuid5(uuid.NAMESPACE_URL, x)),
    "korvane.uuid8(x, 2, 3)": ("int", lambda x: korvane.uuid8(x, 2, 3)),
    "uuid1(node=x, clock_seq=1)": ("int", lambda x: timeless(uuid.uuid1(node=x, clock_seq=1))),
    "uuid1(node=1, clock_seq=x)": ("int", lambda x: timeless(uuid.uuid1(node=1, clock_seq=x))),
    **if_stdlib_v6_to_v8({
        "UUID._from_int(x)": ("int", lambda x: uuid.UUID._from_int(x)),
        "uuid8(x, x, x)": ("int", lambda x: uuid.uuid8(x, x, x)),
        "uuid8(1, 2, c=x)": ("int", lambda x: uuid.uuid8(1, 2, c=x)),
        "uuid6(x, x)": ("int", lambda x: timeless(uuid.uuid6(x, x))),
    }),
    "korvane.uuid6(x, clock_seq=x)": ("int", lambda x: timeless(korvane.uuid6(x, clock_seq=x))),
    # The int slot, filled behind the constructor's back or by unpickling.
    "str(slot x)": ("int", lambda x: str(odd_instance(x))),
    "repr(slot x)": ("int", lambda x: repr(odd_instance(x))),
    "hash(slot x)": ("int", lambda x: hash(odd_instance(x))),
    "int(slot x)": ("int", lambda x: int(odd_instance(x))),
    "properties of slot x": ("int", lambda x: [
        getattr(odd_instance(x), name)
        for name in ("bytes", "bytes_le", "fields", "hex", "urn", "time", "clock_seq",
                     "node", "variant", "version")
    ]),
    "slot x == OTHER": ("int", lambda x: odd_instance(x) == OTHER),
    "OTHER < slot x": ("int", lambda x: OTHER < odd_instance(x)),
    "sorted slot x": ("int", lambda x: [u.int for u in sorted([odd_instance(x), OTHER, odd_instance(x)])]),
    "pickle slot x": ("int", lambda x: pickle.loads(pickle.dumps(odd_instance(x)))),
    "__setstate__({'int': x}) then str": ("int", lambda x: str(restored(x))),
    "uuid3(slot x namespace, 'n')": ("int", lambda x: uuid.uuid3(odd_instance(x), "n")),
    # is_safe takes any object; pickling asks whether it is SafeUUID.unknown.
    "is_safe=x, __getstate__": ("any", lambda x: uuid.UUID(int=1, is_safe=x).__getstate__()),
    "is_safe=x, pickle": ("any", lambda x: pickle.loads(pickle.dumps(uuid.UUID(TEXT, is_safe=x)))),
}


def comparable(value):
    """A result by what it holds, in a form that compares without calling a
    hostile value's methods: UUIDs by their slots, read without uuid.py code;
    an int in a slot by its value, any object there but a str, float, None or
    SafeUUID member by its class's name."""
    if isinstance(value, list):
        return [comparable(item) for item in value]
    if isinstance(value, uuid.UUID):
        slots = []
        for name in ("int", "is_safe"):
            held = getattr(uuid.UUID, name).__get__(value)
            if isinstance(held, int):
                held = int.__int__(held)
            elif not isinstance(held, (str, float, uuid.SafeUUID, type(None))):
                held = type(held).__name__  # unpickling makes another one
            slots.append(held)
        return type(value).__name__, *slots
    return value


def judge(got, expected, plain_expected=None, own_function=False):
    """Why korvane's outcome got misbehaves, given the standard library's
    outcomes of the same call and of its plain values, or None when it does not."""
    if got[0] == "raises" and issubclass(got[1], SystemError):
        return f"interpreter error: {got}"
    if got == expected:
        return None
    # README: integers, strings and bytes of subclasses are read by their value.
    if plain_expected is not None and got == plain_expected:
        return None
    # korvane's own generators have no standard code to hand a call on to.
    if own_function and got[:2] == ("raises", TypeError) and got[2] in OWN_REFUSALS.values():
        return None
    return f"korvane {got}, standard library {expected}"


def problems_of(calls, plain_calls):
    """judge() of each of calls (by name) where it misbehaves; plain_calls
    are, by the same names, the calls of the plain values that some of them
    stand for. The standard library's outcomes come in one pass: each
    install() may spend one of UUID's version tags."""
    got = {name: outcome(lambda call=call: comparable(call())) for name, call in calls.items()}
    asked = {(name, "as given"): call for name, call in calls.items()}
    asked |= {(name, "plain"): call for name, call in plain_calls.items()}
    standard = stdlib_outcomes(
        {key: lambda call=call: comparable(call()) for key, call in asked.items()}
    )
    problems = {}
    for name, answer in got.items():
        plain_expected = standard.get((name, "plain"))
        why = judge(answer, standard[name, "as given"], plain_expected, name.startswith("korvane"))
        if why:
            problems[name] = why
    return problems


@pytest.mark.parametrize("value, plain, kinds", HOSTILE.values(), ids=HOSTILE)
def test_hostile_values_in_every_place_that_takes_them(installed, value, plain, kinds):
    uses = {name: use for name, (kind, use) in USES.items() if kind in kinds}
    calls = {name: lambda use=use: use(value) for name, use in uses.items()}
    plain_calls = {}
    if plain is not None:
        plain_calls = {name: lambda use=use: use(plain) for name, use in uses.items()}
    assert not problems_of(calls, plain_calls)


class ClassLies(uuid.UUID):
    @property
    def __class__(self):
        return pickle.PickleError


class ClassRaises(uuid.UUID):
    @property
    def __class__(self):
        raise Boom("no class")


@pytest.mark.parametrize("cls", [ClassLies, ClassRaises], ids=lambda c: c.__name__)
def test_repr_names_what_the_instance_calls_its_class(installed, cls):
    u = cls(TEXT)
    assert outcome(lambda: repr(u)) == stdlib_outcome(lambda: repr(u))


# --- fields iterables ------------------------------------------------------------------


class Fields:
    """A sized iterable of fields with a say in its size and its iteration."""

    def __init__(self, items, size=None, fail_at=None):
        self.items, self.size, self.fail_at = items, size, fail_at

    def __len__(self):
        if self.size is None:
            raise Boom("no len")
        return self.size

    def __iter__(self):
        for position, item in enumerate(self.items):
            if position == self.fail_at:
                raise Boom("halfway")
            yield item


def halfway_generator():
    yield 1
    yield 2
    raise Boom("halfway")


SIX = (1, 2, 3, 4, 5, 6)
# name: (fields factory, whether README's any-iterable rule lets korvane read it)
FIELDS = {
    "raises halfway": (lambda: Fields(SIX, size=6, fail_at=3), False),
    "generator raises halfway": (halfway_generator, False),
    "len 6, iterates 5": (lambda: Fields(SIX[:5], size=6), False),
    "len 6, iterates 7": (lambda: Fields(SIX + (7,), size=6), False),
    "len 6, item not an int": (lambda: Fields((1, 2, 3, 4, 5, "6"), size=6), False),
    "len 5, iterates 6": (lambda: Fields(SIX, size=5), True),
    "len raises, iterates 6": (lambda: Fields(SIX), True),
    "generator of 6": (lambda: iter(SIX), True),
}


@pytest.mark.parametrize("make, any_iterable", FIELDS.values(), ids=FIELDS)
def test_fields_iterables_that_fail_or_lie(installed, make, any_iterable):
    got = outcome(lambda: comparable(uuid.UUID(fields=make())))
    if any_iterable:
        # README: any iterable of six integers is read.
        assert got == stdlib_outcome(lambda: comparable(uuid.UUID(fields=SIX)))
    else:
        assert got == stdlib_outcome(lambda: comparable(uuid.UUID(fields=make())))


# --- __setstate__ -----------------------------------------------------------------------


class GetitemRaises(dict):
    __getitem__ = boom


class ContainsRaises(dict):
    __contains__ = boom


class HostileGetitem(dict):
    def __getitem__(self, key):
        return Lying(9) if key == "int" else super().__getitem__(key)


class Key(str):
    """Equal to "int", with an __eq__ that does something on every lookup."""

    def __init__(self, text, on_compare=boom):
        self.on_compare = on_compare

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.on_compare(self)
        return str.__eq__(self, other)


def clearing_key_state():
    state = {}
    state[Key("int", lambda key: state.clear())] = 7
    return state


# name: (state factory, whether the standard library's outcome is the reference)
STATES = {
    "dict subclass: __getitem__ raises": (lambda: GetitemRaises(int=5), True),
    "dict subclass: __contains__ raises": (lambda: ContainsRaises(int=5, is_safe=0), True),
    "dict subclass: __getitem__ lies": (lambda: HostileGetitem(int=5, is_safe=-1), True),
    "key whose __eq__ raises": (lambda: {Key("int"): 5}, True),
    "key whose __eq__ clears the state": (clearing_key_state, True),
    "int entry with hostile methods": (lambda: {"int": EqRaises(5), "is_safe": 0}, True),
    "is_safe entry 0.0": (lambda: {"int": 5, "is_safe": 0.0}, True),
    "is_safe entry -1.0": (lambda: {"int": 5, "is_safe": -1.0}, True),
    "is_safe entry Decimal(-1)": (lambda: {"int": 5, "is_safe": decimal.Decimal(-1)}, True),
    "is_safe entry equal to everything": (lambda: {"int": 5, "is_safe": EqualsAll(3)}, True),
    # Unpickling is lenient (README): where SafeUUID() raises, korvane restores.
    "is_safe entry __eq__ raises": (lambda: {"int": 5, "is_safe": EqRaises(0)}, False),
    "is_safe entry __hash__ raises": (lambda: {"int": 5, "is_safe": HashRaises(-1)}, False),
    "is_safe entry __index__ raises": (lambda: {"int": 5, "is_safe": IndexRaises(7)}, False),
    "is_safe entry with __index__": (lambda: {"int": 5, "is_safe": Indexable()}, False),
}


@pytest.mark.parametrize("make, stdlib_is_reference", STATES.values(), ids=STATES)
def test_setstate_with_hostile_states(installed, make, stdlib_is_reference):
    def restore():
        u = uuid.UUID(int=1)
        u.__setstate__(make())
        return comparable(u)

    got = outcome(restore)
    expected = stdlib_outcome(restore)
    if stdlib_is_reference:
        assert got == expected
    else:
        assert expected[0] == "raises"
        assert got[0] == "value" and got[1][1] == 5 and got[1][2] in uuid.SafeUUID


# --- uuid.getnode and uuid._generate_time_safe -----------------------------------------


# name: (getnode, a getnode of the plain value it stands for, or None)
GETNODES = {
    "bool": (lambda: True, None),
    "2**48": (lambda: 2**48, None),
    "2**200": (lambda: 2**200, None),
    "negative": (lambda: -1, None),
    "int subclass operators lie": (lambda: Lying(5), lambda: 5),
    "int subclass __eq__ raises": (lambda: EqRaises(5), None),
    "raises": (boom, None),
    "None": (lambda: None, None),
    "float": (lambda: 5.0, None),
    "object with __index__": (Indexable, None),
}

NODELESS = {
    "uuid1()": lambda: timeless(uuid.uuid1())[:3],
    "uuid1(clock_seq=3)": lambda: timeless(uuid.uuid1(clock_seq=3)),
    **if_stdlib_v6_to_v8({
        "uuid6()": lambda: timeless(uuid.uuid6())[:3],
        "uuid6(clock_seq=3)": lambda: timeless(uuid.uuid6(clock_seq=3)),
    }),
    "korvane.uuid6(clock_seq=3)": lambda: timeless(korvane.uuid6(clock_seq=3)),
}


def with_getnode(getnode, call):
    saved = uuid.getnode
    uuid.getnode = getnode
    try:
        return call()
    finally:
        uuid.getnode = saved


@pytest.mark.parametrize("getnode, plain_getnode", GETNODES.values(), ids=GETNODES)
def test_hostile_getnode(installed, no_time_safe, getnode, plain_getnode):
    calls = {name: lambda call=call: with_getnode(getnode, call) for name, call in NODELESS.items()}
    plain_calls = {}
    if plain_getnode is not None:
        plain_calls = {
            name: lambda call=call: with_getnode(plain_getnode, call)
            for name, call in NODELESS.items()
        }
    assert not problems_of(calls, plain_calls)


class IterTuple(tuple):
    def __iter__(self):
        return iter((bytes(16), -1))


class LenTuple(tuple):
    def __len__(self):
        return 3


class Unhashable:
    __hash__ = None


GENERATED = {
    "None": None,
    "1-tuple": (RAW,),
    "3-tuple": (RAW, 0, 0),
    "list": [RAW, 0],
    "15 bytes": (RAW[:15], 0),
    "17 bytes": (RAW + b"\0", 0),
    "str": (RAW.hex()[:16], 0),
    "bytearray": (bytearray(RAW), 0),
    "bytes subclass": (Blob(RAW), 0),
    "tuple subclass": type("Pair", (tuple,), {})((RAW, -1)),
    "tuple subclass, own __iter__": IterTuple((RAW, 0)),
    "tuple subclass, own __len__": LenTuple((RAW, 0)),
    "flag True": (RAW, True),
    "flag 2**70": (RAW, 2**70),
    "flag -2**70": (RAW, -(2**70)),
    "flag None": (RAW, None),
    "flag str": (RAW, "0"),
    "flag 0.0": (RAW, 0.0),
    "flag -1.0": (RAW, -1.0),
    "flag Decimal(0)": (RAW, decimal.Decimal(0)),
    "flag unhashable": (RAW, Unhashable()),
    "flag with __index__": (RAW, Indexable()),
    "flag int equal to everything": (RAW, EqualsAll(7)),
    "flag int __eq__ raises": (RAW, EqRaises(0)),
    "flag int __hash__ raises": (RAW, HashRaises(-1)),
}


@pytest.mark.parametrize("result", GENERATED.values(), ids=GENERATED)
def test_platform_generator_returning_odd_values(installed, monkeypatch, result):
    monkeypatch.setattr(uuid, "_generate_time_safe", lambda: result)
    call = lambda: comparable(uuid.uuid1())  # noqa: E731
    assert outcome(call) == stdlib_outcome(call)


# --- recursion ---------------------------------------------------------------------------


@pytest.fixture
def shallow_stack():
    """Little room left on the Python stack, so that recursion ends quickly."""
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 150)
    yield
    sys.setrecursionlimit(saved)


class Counted:
    """Counts the calls of a recursive hook and stops recursing past a budget,
    so that a run that retried every failure would still end."""

    def __init__(self):
        self.calls = 0

    def __call__(self, recurse, otherwise):
        self.calls += 1
        return recurse() if self.calls <= CALL_BUDGET else otherwise


def getnode_calls(generate, call):
    def arrange(counter, monkeypatch):
        monkeypatch.setattr(uuid, "_generate_time_safe", None)
        monkeypatch.setattr(uuid, "getnode", lambda: counter(lambda: generate().node, 1))
        return call

    return arrange


def platform_generator_calls_uuid1(counter, monkeypatch):
    again = lambda: (uuid.uuid1().bytes, 0)  # noqa: E731
    monkeypatch.setattr(uuid, "_generate_time_safe", lambda: counter(again, (RAW, 0)))
    return uuid.uuid1


def fields_iteration_builds_a_uuid_of_itself(counter, monkeypatch):
    class Recursive:
        def __len__(self):
            return 6

        def __iter__(self):
            return iter(counter(lambda: uuid.UUID(fields=self).fields, SIX))

    return lambda: uuid.UUID(fields=Recursive())


def slot_int_hashes_its_own_uuid(counter, monkeypatch):
    class HashesItsUUID(int):
        def __hash__(self):
            return counter(lambda: hash(u), 0)

    u = odd_instance(HashesItsUUID(5))
    return lambda: hash(u)


# name: arrange(counter, monkeypatch) -> the call to make
RECURSIONS = {
    "getnode calls uuid1": getnode_calls(uuid.uuid1, uuid.uuid1),
    **if_stdlib_v6_to_v8({
        "getnode calls uuid6": getnode_calls(lambda: uuid.uuid6(), lambda: uuid.uuid6(clock_seq=1)),
    }),
    # Before 3.14 the call too is korvane's own uuid6().
    "getnode calls korvane.uuid6": getnode_calls(korvane.uuid6, newest_generator("uuid6")),
    "platform generator calls uuid1": platform_generator_calls_uuid1,
    "fields iteration builds UUID(fields=self)": fields_iteration_builds_a_uuid_of_itself,
    "slot int hashes its own UUID": slot_int_hashes_its_own_uuid,
}


@pytest.mark.parametrize("arrange", RECURSIONS.values(), ids=RECURSIONS)
def test_recursion_through_hooks_ends_in_recursion_error(
    installed, monkeypatch, shallow_stack, arrange
):
    calls = {}
    for side, run in (("korvane", outcome), ("stdlib", stdlib_outcome)):
        counter = Counted()
        result = run(arrange(counter, monkeypatch))
        assert result[:2] == ("raises", RecursionError), (side, result)
        calls[side] = counter.calls
    # Native code takes no Python frame, so korvane recurses a little deeper;
    # a failure retried at every level would multiply the calls instead.
    assert calls["korvane"] <= 2 * calls["stdlib"] + 10, calls


def test_pickled_is_safe_entry_whose_index_unpickles_again(installed, shallow_stack):
    # Only korvane reads an is_safe entry through __index__ (README: lenient
    # unpickling); the recursion it starts must end, and end in a member.
    counter = Counted()

    class Recursing:
        def __index__(self):
            return counter(lambda: uuid.UUID(int=1).__setstate__(state) or 0, 0)

    state = {"int": 5, "is_safe": Recursing()}
    u = uuid.UUID(int=1)
    u.__setstate__(state)
    assert u.int == 5 and u.is_safe in uuid.SafeUUID
    assert counter.calls < sys.getrecursionlimit()
    assert stdlib_outcome(lambda: uuid.UUID(int=1).__setstate__(state))[1] is ValueError


def interrupted_once():
    """A hook that raises KeyboardInterrupt the first time it runs only."""
    calls = []

    def hook():
        calls.append(None)
        if len(calls) == 1:
            raise KeyboardInterrupt
        return 5

    return hook


class FieldsInterruptedOnce:
    def __init__(self):
        self.hook = interrupted_once()

    def __len__(self):
        return 6

    def __iter__(self):
        self.hook()
        return iter(SIX)


INTERRUPTIONS = {
    "getnode, uuid1": lambda: uuid.uuid1(),
    **if_stdlib_v6_to_v8({"getnode, uuid6": lambda: uuid.uuid6()}),
    "getnode, korvane.uuid6": lambda: korvane.uuid6(),
    "fields iteration": lambda: uuid.UUID(fields=FieldsInterruptedOnce()),
}


@pytest.mark.parametrize("call", INTERRUPTIONS.values(), ids=INTERRUPTIONS)
def test_an_interrupt_is_never_retried_away(installed, no_time_safe, monkeypatch, call):
    monkeypatch.setattr(uuid, "getnode", interrupted_once())
    with pytest.raises(KeyboardInterrupt):
        call()


AT_THE_LIMIT = {
    "uuid4()": lambda: uuid.uuid4().version,
    **if_stdlib_v6_to_v8({
        "uuid7()": lambda: uuid.uuid7().version,
        "uuid8(1, 2, 3)": lambda: uuid.uuid8(1, 2, 3).int,
        "uuid8(1.5), handed on": lambda: uuid.uuid8(1.5),
    }),
    "uuid5(ns, name)": lambda: uuid.uuid5(uuid.NAMESPACE_DNS, "x").int,
    "uuid1(1, 2)": lambda: timeless(uuid.uuid1(1, 2)),
    "UUID(text)": lambda: uuid.UUID(TEXT).int,
    "UUID(int=, version=)": lambda: uuid.UUID(int=2**128 - 1, version=4).int,
    "UUID(bad text), handed on": lambda: uuid.UUID("{" + TEXT),
    "str, repr, hash, pickle": lambda: (
        str(OTHER), repr(OTHER), hash(OTHER), pickle.loads(pickle.dumps(OTHER)).int),
}


def at_the_limit(call):
    """call()'s outcome, run as deep in the Python stack as a call can start."""

    def dive():
        try:
            return dive()
        except RecursionError:
            return outcome(call)

    return dive()


@pytest.mark.parametrize("call", AT_THE_LIMIT.values(), ids=AT_THE_LIMIT)
def test_calls_at_the_recursion_limit(installed, shallow_stack, call):
    got = at_the_limit(call)
    # Native code needs no Python frame, so korvane may finish where the
    # standard library runs out of stack; otherwise both run out alike.
    assert got[:2] == ("raises", RecursionError) or got == stdlib_outcome(call)


# --- errors that must not be lost ------------------------------------------------------------


class HashInterrupted:
    """An is_safe entry whose hash, which SafeUUID() asks first, is interrupted."""

    def __hash__(self):
        raise KeyboardInterrupt


class IndexOutOfMemory:
    """An is_safe entry that SafeUUID() refuses and whose __index__ runs out of memory."""

    def __index__(self):
        raise MemoryError


@pytest.mark.parametrize(
    "entry, error",
    [(HashInterrupted(), KeyboardInterrupt), (IndexOutOfMemory(), MemoryError)],
    ids=["SafeUUID() interrupted", "__index__ out of memory"],
)
def test_setstate_never_makes_unknown_of_an_error_that_must_not_be_lost(installed, entry, error):
    u = uuid.UUID(int=1, is_safe=uuid.SafeUUID.safe)
    with pytest.raises(error):
        u.__setstate__({"int": 5, "is_safe": entry})
    # As uuid.py leaves it, which stores the int before it reads the entry.
    assert (u.int, u.is_safe) == (5, uuid.SafeUUID.safe)


class InterruptedLookups(functools.partial):
    """A callable with an entry point whose every attribute lookup is interrupted."""

    def __getattribute__(self, name):
        raise KeyboardInterrupt


def test_install_reports_an_interrupted_lookup_of_the_saved_original():
    stranger = InterruptedLookups(len, "abc")
    uuid.uuid4 = stranger
    with pytest.raises(KeyboardInterrupt):
        korvane.install()
    assert korvane.installed() is False
    assert stranger() == 3
