"""The byte, field, variant and version properties of UUIDs."""

import uuid
from unittest import mock

import pytest

import korvane
import support
from support import (
    TIME_FOLLOWS_VERSION,
    Number,
    assert_warm_sites_follow,
    generated_values,
    odd_instance,
    outcome,
    stdlib_outcome,
    stdlib_outcomes,
)

# All but hex and urn, which render the value (test_render.py).
PROPERTIES = [name for name in support.PROPERTIES if name not in ("hex", "urn")]

COUNTING = 0x00112233_4455_6677_8899_AABBCCDDEEFF

VALUES = [
    0,
    1,
    2**30 - 1,
    2**30,
    2**60 - 1,
    2**60,
    2**90 - 1,
    2**90 + 7,
    2**120 - 1,
    2**120,
    2**128 - 1,
    COUNTING,
    # bits 63-61 of 011, 101, 101, 110, 111 under version nibbles 0, 0, 15, 4, 9
    0x00112233_4455_0677_6899_AABBCCDDEEFF,
    0x00112233_4455_0677_A899_AABBCCDDEEFF,
    0x00112233_4455_F677_A899_AABBCCDDEEFF,
    0x00112233_4455_4677_C899_AABBCCDDEEFF,
    0x00112233_4455_9677_E899_AABBCCDDEEFF,
]


def getter(name):
    return getattr(uuid.UUID, name).fget


def standard_properties(u):
    """The standard library's outcome of reading each property of u, by name,
    in one pass: each install() may spend one of UUID's version tags."""
    return stdlib_outcomes({name: lambda name=name: getattr(u, name) for name in PROPERTIES})


def same_outcome(got, expected):
    # An int and a bool compare equal, so the result types are compared too.
    return got == expected and (got[0] != "value" or type(got[1]) is type(expected[1]))


@pytest.mark.parametrize("value", VALUES, ids=hex)
def test_properties_match_the_standard_library_natively(installed, probe, value):
    u = uuid.UUID(int=value)
    expected = standard_properties(u)
    for name in PROPERTIES:
        got = probe.native(lambda: outcome(lambda: getattr(u, name)))
        assert same_outcome(got, expected[name]), name


def test_subclass_instances_are_read_natively(installed, probe):
    class Tagged(uuid.UUID):
        pass

    u = Tagged(int=COUNTING)
    expected = standard_properties(u)
    for name in PROPERTIES:
        got = probe.native(lambda: outcome(lambda: getattr(u, name)))
        assert same_outcome(got, expected[name]), name


class ReversedBytes(uuid.UUID):
    @property
    def bytes(self):
        return super().bytes[::-1]


class OwnTimeLow(uuid.UUID):
    time_low = 7


class OwnInt(uuid.UUID):
    @property
    def int(self):
        return 5

    @int.setter
    def int(self, value):
        pass


# uuid.py reads the properties from one another and all of them from int:
# bytes_le from bytes, fields from time_low, and a subclass's own answers.
@pytest.mark.parametrize("cls", [ReversedBytes, OwnTimeLow, OwnInt], ids=lambda c: c.__name__)
def test_subclass_overrides_change_what_the_standard_library_changes(installed, cls):
    u = cls(int=COUNTING)
    expected = standard_properties(u)
    for name in PROPERTIES:
        got = outcome(lambda: getattr(u, name))
        assert same_outcome(got, expected[name]), name


V1_LAYOUT = 0x677 << 48 | 0x4455 << 32 | 0x00112233


@pytest.mark.parametrize(
    "value, expected",
    [
        (0x00112233_4455_1677_8899_AABBCCDDEEFF, V1_LAYOUT),
        (0x00112233_4455_6677_8899_AABBCCDDEEFF,
         0x00112233 << 28 | 0x4455 << 12 | 0x677 if TIME_FOLLOWS_VERSION else V1_LAYOUT),
        (0x00112233_4455_7677_8899_AABBCCDDEEFF,
         0x00112233_4455 if TIME_FOLLOWS_VERSION else V1_LAYOUT),
        (0x00112233_4455_4677_8899_AABBCCDDEEFF, V1_LAYOUT),
        (0x00112233_4455_6677_0899_AABBCCDDEEFF, V1_LAYOUT),
        (0x00112233_4455_7677_C899_AABBCCDDEEFF, V1_LAYOUT),
        (0x00112233_4455_6677_E899_AABBCCDDEEFF, V1_LAYOUT),
        (2**128 - 1, 2**60 - 1),
    ],
    ids=["v1", "v6", "v7", "v4", "ncs-6", "microsoft-7", "future-6", "all-ones"],
)  # fmt: skip
def test_time_reads_the_layout_of_rfc_versions_6_and_7(installed, probe, value, expected):
    # From 3.14 only the RFC variant's version nibble selects a layout, and the
    # version 1 layout serves every other value; before 3.14 it serves all.
    u = uuid.UUID(int=value)
    assert probe.native(lambda: u.time) == expected
    assert stdlib_outcome(lambda: u.time) == ("value", expected)


def test_generated_values_are_read_by_the_running_versions_rules(installed, probe):
    # korvane's uuid6() and uuid7() make 3.14's layouts on every version, but
    # an older uuid.py reads their time in the version 1 layout, and so must
    # korvane's getters.
    values = generated_values()
    expected = stdlib_outcomes(
        {
            (name, prop): lambda u=u, prop=prop: getattr(u, prop)
            for name, u in values.items()
            for prop in PROPERTIES
        }
    )
    for name, u in values.items():
        for prop in PROPERTIES:
            got = probe.native(lambda: outcome(lambda: getattr(u, prop)))
            assert same_outcome(got, expected[name, prop]), (name, prop)
    u = korvane.uuid7()
    v1_layout = ((u.int >> 64) & 0xFFF) << 48 | ((u.int >> 80) & 0xFFFF) << 32 | u.int >> 96
    assert u.time == (u.int >> 80 if TIME_FOLLOWS_VERSION else v1_layout)


def test_variant_answers_with_the_constants_loaded_at_install(installed, probe):
    # The uuid module's getter reads its globals on every call; korvane's keeps
    # the objects it loaded, so a later rebinding does not reach it.
    names = {
        0b011: "RESERVED_NCS",
        0b101: "RFC_4122",
        0b110: "RESERVED_MICROSOFT",
        0b111: "RESERVED_FUTURE",
    }
    loaded = {name: getattr(uuid, name) for name in names.values()}
    for name in loaded:
        setattr(uuid, name, f"rebound {name}")
    values = {name: uuid.UUID(int=top_bits << 61) for top_bits, name in names.items()}
    expected = stdlib_outcomes({name: lambda u=u: u.variant for name, u in values.items()})
    for name, u in values.items():
        assert probe.native(lambda: u.variant) is loaded[name]
        assert expected[name] == ("value", f"rebound {name}")


def test_warm_call_sites_reach_the_native_code(probe):
    # One plain attribute load per property: the form the interpreter specialises.
    u = uuid.UUID(int=COUNTING)
    sites = {name: eval(f"lambda: u.{name}", {"u": u}) for name in PROPERTIES}
    assert_warm_sites_follow(probe, sites)


@pytest.mark.parametrize(
    "make, native",
    [
        (lambda: odd_instance(True), True),
        (lambda: odd_instance(Number(COUNTING)), True),
        (lambda: odd_instance(-1), False),
        (lambda: odd_instance(2**128), False),
        (lambda: odd_instance(2**150), False),
        (lambda: odd_instance(1.0), False),
        (lambda: odd_instance("not an int"), False),
        (lambda: uuid.UUID.__new__(uuid.UUID), False),
    ],
    ids=["bool", "int-subclass", "negative", "2**128", "six-digits", "float", "str", "empty"],
)
def test_odd_slots_give_the_standard_librarys_outcome(installed, probe, make, native):
    u = make()
    expected = standard_properties(u)
    for name in PROPERTIES:
        got, started = probe.python_calls(lambda: outcome(lambda: getattr(u, name)))
        assert (started == []) == native, name
        assert same_outcome(got, expected[name]), name


def test_an_int_subclass_in_the_slot_is_read_by_its_value(installed, probe):
    # korvane reads the digits of any int; the uuid module's getters use the
    # operators of the slot's class, which a subclass may redefine.
    class Opaque(int):
        def __rshift__(self, other):
            return 0

        def to_bytes(self, *args, **kwargs):
            return bytes(16)

    u = odd_instance(Opaque(COUNTING))
    assert probe.native(lambda: (u.time_low, u.bytes)) == (0x00112233, COUNTING.to_bytes(16))
    assert stdlib_outcome(lambda: (u.time_low, u.bytes)) == ("value", (0, bytes(16)))


ONE = uuid.UUID(int=1)


@pytest.mark.parametrize(
    "call, runs_body",
    [
        (lambda fget: fget(ONE, extra=1), False),
        (lambda fget: fget(self=ONE), True),
        (lambda fget: fget(), False),
        (lambda fget: fget(ONE, 2), False),
        (lambda fget: fget(5), True),
    ],
    ids=["keyword", "self-by-keyword", "no-args", "two-args", "int"],
)
def test_other_call_shapes_are_handed_on(installed, probe, call, runs_body):
    # Shapes the interpreter refuses while binding arguments never start the
    # body; the rest must reach it.
    expected = stdlib_outcomes({name: lambda name=name: call(getter(name)) for name in PROPERTIES})
    for name in PROPERTIES:
        got, started = probe.python_calls(lambda: outcome(lambda: call(getter(name))))
        assert bool(started) == runs_body, name
        assert got == expected[name], name


def test_a_mock_claiming_to_be_a_uuid_is_handed_on(installed, probe):
    # The mock passes isinstance() but has no slots to read; the uuid module's
    # getters work on its attributes (and the same mock gives the same children).
    claimant = mock.Mock(spec=uuid.UUID, int=COUNTING)
    expected = stdlib_outcomes(
        {name: lambda name=name: getter(name)(claimant) for name in PROPERTIES}
    )
    for name in PROPERTIES:
        got = probe.handed_on(lambda: outcome(lambda: getter(name)(claimant)))
        assert got == expected[name], name
