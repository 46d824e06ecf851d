"""Equality, ordering, hash() and int() of UUIDs."""

import itertools
import random
import tracemalloc
import uuid
from unittest import mock

import pytest

from support import (
    COMPARISONS,
    Number,
    assert_warm_sites_follow,
    ignore_int_subclass_from_int,
    odd_instance,
    outcome,
    stdlib_outcome,
    stdlib_outcomes,
    warm,
)

METHODS = ["__eq__", "__lt__", "__gt__", "__le__", "__ge__"]

COUNTING = 0x00112233_4455_6677_8899_AABBCCDDEEFF


class Tagged(uuid.UUID):
    pass


def fresh_int(value):
    """An int object of its own, so that equal values are compared by digits."""
    return int(str(value))


PAIRS = [
    (0, 0),
    (0, 1),
    (0, 2**128 - 1),
    (2**30 - 1, 2**30),
    (2**60 - 1, 2**60),
    (2**90 + 1, 2**90 + 2),
    (2**120 + 5, 2**121 + 5),
    (2**128 - 1, 2**128 - 2),
    (COUNTING, COUNTING),
    (2**128 - 1, 2**128 - 1),
]


@pytest.mark.parametrize("a, b", PAIRS, ids=hex)
@pytest.mark.parametrize(
    "left, right",
    [(uuid.UUID, uuid.UUID), (uuid.UUID, Tagged), (Tagged, uuid.UUID)],
    ids=["exact", "exact-subclass", "subclass-exact"],
)
def test_comparisons_order_by_value_natively(installed, probe, a, b, left, right):
    x, y = left(int=fresh_int(a)), right(int=fresh_int(b))
    # Equal values beyond the shared small ints are decided by the digits.
    assert a != b or a < 2**8 or x.int is not y.int
    for p, q, i, j in ((x, y, a, b), (y, x, b, a)):
        for symbol, compare in COMPARISONS.items():
            assert probe.native(lambda: compare(p, q)) is compare(i, j), (hex(i), symbol, hex(j))


@pytest.mark.parametrize("value", [0, 7, COUNTING, 2**150], ids=hex)
def test_an_instance_equals_itself(installed, probe, value):
    # The same int object in both slots settles equality before any digit is
    # read, even for an int too long to be compared digit by digit.
    u = uuid.UUID(int=1)
    object.__setattr__(u, "int", value)
    shared = uuid.UUID.__new__(uuid.UUID)
    object.__setattr__(shared, "int", value)
    for other in (u, shared):
        got = {s: probe.native(lambda: compare(u, other)) for s, compare in COMPARISONS.items()}
        assert got == {"==": True, "!=": False, "<": False, "<=": True, ">": False, ">=": True}


def test_comparing_two_uuids_allocates_nothing(installed):
    x, y = uuid.UUID(int=fresh_int(COUNTING)), uuid.UUID(int=fresh_int(COUNTING + 1))
    sites = [warm(lambda compare=compare: compare(x, y)) for compare in COMPARISONS.values()]
    # The iterators exist before measuring, so the loops allocate nothing. The
    # interpreter may allocate once while a round runs (caches, tracing itself),
    # but an allocation per comparison shows up in every round.
    rounds = [[(site, itertools.repeat(None, 1000)) for site in sites] for _ in range(3)]
    peaks = []
    tracemalloc.start()
    try:
        for runs in rounds:
            peaks.append([])
            for site, times in runs:
                before = tracemalloc.get_traced_memory()[0]
                tracemalloc.reset_peak()
                for _ in times:
                    site()
                peaks[-1].append(tracemalloc.get_traced_memory()[1] - before)
    finally:
        tracemalloc.stop()
    assert [min(site_peaks) for site_peaks in zip(*peaks)] == [0] * len(sites), peaks


class ClassRaises:
    @property
    def __class__(self):
        raise LookupError("no class here")


@pytest.mark.parametrize(
    "make_other",
    [lambda: "00112233-4455-6677-8899-aabbccddeeff", lambda: COUNTING, lambda: None, ClassRaises],
    ids=["str", "int", "None", "class-raises"],
)
def test_non_uuid_operands_get_the_standard_librarys_answer(installed, probe, make_other):
    u, other = uuid.UUID(int=COUNTING), make_other()
    orders = ((u, other), (other, u))
    expected = stdlib_outcomes(
        {name: lambda name=name: getattr(uuid.UUID, name)(u, other) for name in METHODS}
        | {
            (symbol, order): lambda compare=compare, order=order: compare(*orders[order])
            for symbol, compare in COMPARISONS.items()
            for order in range(2)
        }
    )
    for name in METHODS:
        method = getattr(uuid.UUID, name)
        got = probe.native(lambda: outcome(lambda: method(u, other)))
        assert got == expected[name], name
    # NotImplemented lets the interpreter decide: False for ==, TypeError for <.
    for symbol, compare in COMPARISONS.items():
        for order, (p, q) in enumerate(orders):
            assert outcome(lambda: compare(p, q)) == expected[symbol, order], symbol


ONE = uuid.UUID(int=1)
CLAIMANT = mock.Mock(spec=uuid.UUID, int=COUNTING)


@pytest.mark.parametrize(
    "call, runs_body",
    [
        (lambda method: method(ONE, ONE, 1), False),
        (lambda method: method(ONE), False),
        (lambda method: method(ONE, other=ONE), True),
        (lambda method: method(5, ONE), True),
        (lambda method: method(ONE, CLAIMANT), True),
        (lambda method: method(CLAIMANT, ONE), True),
    ],
    ids=["three-args", "one-arg", "keyword", "int-self", "mock-other", "mock-self"],
)
def test_other_call_shapes_are_handed_on(installed, probe, call, runs_body):
    # Shapes the interpreter refuses while binding arguments never start the
    # body; the rest must reach it.
    expected = stdlib_outcomes(
        {name: lambda name=name: call(getattr(uuid.UUID, name)) for name in METHODS}
    )
    for name in METHODS:
        method = getattr(uuid.UUID, name)
        got, started = probe.python_calls(lambda: outcome(lambda: call(method)))
        assert bool(started) == runs_body, name
        assert got == expected[name], name


def test_a_mock_claiming_to_be_a_uuid_is_compared_by_the_standard_library(installed, probe):
    u = uuid.UUID(int=COUNTING)
    expected = stdlib_outcomes(
        {symbol: lambda f=compare: f(u, CLAIMANT) for symbol, compare in COMPARISONS.items()}
    )
    for symbol, compare in COMPARISONS.items():
        got = probe.handed_on(lambda: outcome(lambda: compare(u, CLAIMANT)))
        assert got == expected[symbol], symbol


@pytest.mark.parametrize(
    "make, native",
    [
        (lambda: odd_instance(True), True),
        (lambda: odd_instance(Number(COUNTING)), True),
        (lambda: odd_instance(2**128), True),
        (lambda: odd_instance(2**150), True),
        (lambda: odd_instance(-COUNTING), False),
        (lambda: odd_instance(1.5), False),
        (lambda: odd_instance("not an int"), False),
        (lambda: uuid.UUID.__new__(uuid.UUID), False),
    ],
    ids=["bool", "int-subclass", "2**128", "six-digits", "negative", "float", "str", "empty"],
)
def test_odd_slots_give_the_standard_librarys_outcome(installed, probe, make, native):
    # Any non-negative int whose digits can decide is compared natively, also
    # beyond 2**128; everything else is the uuid module's to compare.
    odd, u = make(), uuid.UUID(int=COUNTING)
    orders = ((odd, u), (u, odd))
    expected = stdlib_outcomes(
        {
            (symbol, order): lambda compare=compare, order=order: compare(*orders[order])
            for symbol, compare in COMPARISONS.items()
            for order in range(2)
        }
    )
    for symbol, compare in COMPARISONS.items():
        for order, (p, q) in enumerate(orders):
            got, started = probe.python_calls(lambda: outcome(lambda: compare(p, q)))
            assert (started == []) == native, symbol
            assert got == expected[symbol, order], symbol


def test_two_long_ints_are_compared_by_the_standard_library(installed, probe):
    x, y = odd_instance(2**150), odd_instance(2**150 + 1)
    for symbol, compare in COMPARISONS.items():
        assert probe.handed_on(lambda: compare(x, y)) is compare(2**150, 2**150 + 1), symbol


def test_an_int_subclass_in_the_slot_is_compared_by_its_value(installed, probe):
    # korvane compares the digits of any int; the uuid module's methods use the
    # comparison of the slot's class, which a subclass may redefine.
    class AlwaysEqual(int):
        def __eq__(self, other):
            return True

        __hash__ = int.__hash__

    x, y = odd_instance(AlwaysEqual(1)), uuid.UUID(int=2)
    assert probe.native(lambda: x == y) is False
    assert stdlib_outcome(lambda: x == y) == ("value", True)


MODULUS = 2**61 - 1  # what hash() of an int reduces modulo

HASHED = [0, 1, 2**30, 2**61 - 2, 2**61 - 1, 2**61, 2**64 + 3, 2**127, 2**128 - 1, COUNTING]
HASHED += [
    # multiples of the modulus, the largest below 2**128 among them
    2 * MODULUS,
    MODULUS * (2**66 + 5),
    (2**128 - 1) // MODULUS * MODULUS,
    # both 61-bit pieces all ones, and one more
    2**122 - 1,
    2**122,
    # either side of the digit boundaries, where the digit count changes
    *(2**bits + offset for bits in (30, 60, 90, 120) for offset in (-1, 0, 1)),
]


@pytest.mark.parametrize("value", HASHED, ids=hex)
def test_hash_and_int_come_from_the_slot_natively(installed, probe, value):
    values = {"UUID": uuid.UUID(int=value), "subclass": Tagged(int=value)}
    hashes = stdlib_outcomes({kind: lambda u=u: hash(u) for kind, u in values.items()})
    for kind, u in values.items():
        assert ("value", probe.native(lambda: hash(u))) == hashes[kind] == ("value", hash(value))
        assert probe.native(lambda: int(u)) is u.int


def test_hash_is_the_ints_hash_on_random_values(installed, probe):
    # Digits of all ones give the folds their largest carries, zero digits none.
    draw = random.Random(2**61 - 1)
    values = [draw.getrandbits(draw.randint(1, 128)) for _ in range(20_000)]
    values += [
        sum(draw.choice((0, 1, 2**30 - 1)) << 30 * i for i in range(5)) % 2**128
        for _ in range(2_000)
    ]
    uuids = [uuid.UUID(int=value) for value in values]
    hashes = probe.native(lambda: [hash(u) for u in uuids])
    assert hashes == [hash(value) for value in values]


@ignore_int_subclass_from_int
@pytest.mark.parametrize(
    "slot_value",
    [True, Number(COUNTING), -1, 2**128, 2**150 - 1, 2**150, "not an int", 1.5, ["unhashable"]],
    ids=[
        "bool",
        "int-subclass",
        "negative",
        "past-128-bits",
        "five-digits-full",
        "six-digits",
        "str",
        "float",
        "list",
    ],
)
def test_hash_and_int_of_odd_slots_match_the_standard_library(installed, probe, slot_value):
    # The slot's object is hashed or returned whatever it is, as the uuid module does.
    u = odd_instance(slot_value)
    expected = stdlib_outcomes({convert: lambda f=convert: f(u) for convert in (hash, int)})
    for convert in (hash, int):
        got = probe.native(lambda: outcome(lambda: convert(u)))
        assert got == expected[convert], convert.__name__


def test_hash_and_int_of_an_uninitialised_instance_raise_korvanes_error(installed, probe):
    # The uuid module raises AttributeError for the empty slot; korvane says
    # what is wrong with the instance instead.
    u = uuid.UUID.__new__(uuid.UUID)
    expected = stdlib_outcomes({convert: lambda f=convert: f(u) for convert in (hash, int)})
    for convert in (hash, int):
        got = probe.native(lambda: outcome(lambda: convert(u)))
        assert got == ("raises", RuntimeError, "korvane: UUID int slot is null")
        assert expected[convert][:2] == ("raises", AttributeError)


@pytest.mark.parametrize(
    "call, runs_body",
    [
        (lambda method: method(ONE, 2), False),
        (lambda method: method(ONE, extra=2), False),
        (lambda method: method(self=ONE), True),
        (lambda method: method(5), True),
        (lambda method: method(CLAIMANT), True),
    ],
    ids=["two-args", "keyword", "self-by-keyword", "int", "mock"],
)
def test_hash_and_int_hand_other_calls_on(installed, probe, call, runs_body):
    methods = (uuid.UUID.__hash__, uuid.UUID.__int__)
    expected = stdlib_outcomes({method: lambda method=method: call(method) for method in methods})
    for method in methods:
        got, started = probe.python_calls(lambda: outcome(lambda: call(method)))
        assert bool(started) == runs_body, method.__name__
        assert got == expected[method], method.__name__


def test_sorted_orders_natively(installed, probe):
    rng = random.Random(7)
    values = [rng.getrandbits(rng.choice([8, 40, 70, 100, 128])) for _ in range(300)]
    items = [(Tagged if i % 3 == 0 else uuid.UUID)(int=v) for i, v in enumerate(values)]
    expected = sorted(items, key=lambda u: u.int)
    assert [u.int for u in probe.native(lambda: sorted(items))] == [u.int for u in expected]
    assert [u.int for u in probe.native(lambda: sorted(items, reverse=True))] == [
        u.int for u in reversed(expected)
    ]


def test_warm_call_sites_reach_the_native_code(probe):
    x, y, t = uuid.UUID(int=COUNTING), uuid.UUID(int=COUNTING + 1), Tagged(int=COUNTING)
    items = [y, x, t] * 10
    sites = {
        "==": lambda: x == y,
        "!=": lambda: x != y,
        "<": lambda: x < y,
        "<=": lambda: x <= y,
        ">": lambda: x > y,
        ">=": lambda: x >= y,
        "subclass ==": lambda: t == x,
        "hash": lambda: hash(x),
        "int": lambda: int(x),
        "set": lambda: x in {y, t},
        "sorted": lambda: sorted(items),
    }
    assert_warm_sites_follow(probe, sites)
