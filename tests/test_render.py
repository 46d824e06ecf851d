"""str(), repr(), .hex and .urn of UUIDs."""

import random
import uuid
from unittest import mock

import pytest

import korvane
from support import (
    assert_warm_sites_follow,
    odd_instance,
    outcome,
    stdlib_outcome,
    stdlib_outcomes,
)

RENDERINGS = {
    "str": str,
    "repr": repr,
    "hex": lambda u: u.hex,
    "urn": lambda u: u.urn,
}

ONE = uuid.UUID(int=1)

VALUES = [
    0,
    1,
    2**30 - 1,
    2**30,
    2**60,
    2**90 + 7,
    2**120,
    2**128 - 1,
    0x00112233_4455_6677_8899_AABBCCDDEEFF,
]


def standard_renderings(u):
    """The standard library's outcome of each rendering of u, by name, in one
    pass: each install() may spend one of UUID's version tags."""
    return stdlib_outcomes({name: lambda f=render: f(u) for name, render in RENDERINGS.items()})


@pytest.mark.parametrize("value", VALUES, ids=hex)
def test_renderings_match_the_standard_library_natively(installed, probe, value):
    u = uuid.UUID(int=value)
    expected = standard_renderings(u)
    for name, render in RENDERINGS.items():
        assert ("value", probe.native(lambda: render(u))) == expected[name], name


def test_known_forms(installed):
    u = uuid.UUID(int=0x00112233_4455_6677_8899_AABBCCDDEEFF)
    assert str(u) == "00112233-4455-6677-8899-aabbccddeeff"
    assert u.hex == "00112233445566778899aabbccddeeff"
    assert u.urn == "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"
    assert repr(u) == "UUID('00112233-4455-6677-8899-aabbccddeeff')"
    for text, length in ((str(u), 36), (u.hex, 32), (u.urn, 45)):
        assert type(text) is str and len(text) == length and text.isascii()


@pytest.mark.parametrize("name", ["Tagged", "Étiqueté", "标签"])
def test_subclass_renders_natively_under_its_own_name(installed, probe, name):
    subclass = type(name, (uuid.UUID,), {})
    u = subclass(int=5)
    assert probe.native(lambda: repr(u)) == f"{name}('00000000-0000-0000-0000-000000000005')"
    assert probe.native(lambda: str(u)) == "00000000-0000-0000-0000-000000000005"


class OwnStr(uuid.UUID):
    def __str__(self):
        return "own"


class UpperHex(uuid.UUID):
    @property
    def hex(self):
        return super().hex.upper()


class OtherBytes(uuid.UUID):
    @property
    def bytes(self):
        return super().bytes[::-1]


class OwnRepr(uuid.UUID):
    def __repr__(self):
        return "own"


# uuid.py builds repr() and urn from str(self), and from 3.14 str() from hex
# and hex from bytes: a subclass that overrides one changes the others, as the
# running version's uuid.py has it.
@pytest.mark.parametrize("cls", [OwnStr, UpperHex, OtherBytes], ids=lambda cls: cls.__name__)
def test_subclass_overrides_change_what_the_standard_library_changes(installed, cls):
    u = cls(int=0x00112233_4455_6677_8899_AABBCCDDEEFF)
    expected = standard_renderings(u)
    for name, render in RENDERINGS.items():
        assert outcome(lambda: render(u)) == expected[name], name


def test_a_subclass_override_that_no_rendering_reads_keeps_them_native(installed, probe):
    u = OwnRepr(int=5)
    expected = standard_renderings(u)
    for name in ("str", "hex", "urn"):
        assert ("value", probe.native(lambda: RENDERINGS[name](u))) == expected[name], name


def test_an_override_added_later_is_followed(installed):
    # korvane remembers a subclass that overrides nothing; changing it, or a
    # base between it and UUID, must end that.
    class Base(uuid.UUID):
        pass

    class Sub(Base):
        pass

    u = Sub(int=5)
    assert repr(u) == "Sub('00000000-0000-0000-0000-000000000005')"
    Base.__str__ = lambda self: "base"
    assert (repr(u), u.urn) == ("Sub('base')", "urn:uuid:base")
    Sub.__str__ = lambda self: "sub"
    assert (repr(u), u.urn) == ("Sub('sub')", "urn:uuid:sub")
    del Sub.__str__, Base.__str__
    assert repr(u) == "Sub('00000000-0000-0000-0000-000000000005')"


def test_warm_call_sites_reach_the_native_code(probe):
    u = uuid.UUID(int=12345)
    assert_warm_sites_follow(
        probe, lambda: str(u), lambda: u.hex, lambda: repr(u), lambda: u.urn
    )


def test_repr_raises_what_reading_the_class_name_raises():
    class Nameless(uuid.UUID):
        # What uuid.py's repr() names the class by: here an object without __name__.
        __class__ = property(lambda self: object())

    u = Nameless(int=5)
    expected = outcome(lambda: repr(u))
    assert expected[1] is AttributeError
    korvane.install()
    assert outcome(lambda: repr(u)) == expected


class NamedByMetaclass(type):
    __name__ = 42  # not a str: "%U" formatting cannot take it


@pytest.mark.parametrize(
    "make",
    [
        lambda: odd_instance(True),
        lambda: odd_instance(-1),
        lambda: odd_instance(2**128),
        lambda: odd_instance("not an int"),
        lambda: uuid.UUID.__new__(uuid.UUID),
    ],
    ids=["bool", "negative", "too-large", "str", "empty-slot"],
)
def test_odd_slots_give_the_standard_librarys_outcome(installed, make):
    u = make()
    expected = standard_renderings(u)
    for name, render in RENDERINGS.items():
        assert outcome(lambda: render(u)) == expected[name], name


@pytest.mark.parametrize(
    "call, runs_body",
    [
        (lambda: uuid.UUID.__str__(ONE, extra=1), False),
        (lambda: uuid.UUID.__str__(), False),
        (lambda: uuid.UUID.__str__(ONE, 2), False),
        (lambda: uuid.UUID.__str__(5), True),
        (lambda: uuid.UUID.__repr__(5), True),
        (lambda: uuid.UUID.__str__(mock.Mock(spec=uuid.UUID, int=5)), True),
        (lambda: type(uuid.UUID.hex.fget(mock.Mock(spec=uuid.UUID))).__name__, True),
    ],
    ids=["keyword", "no-args", "two-args", "int", "repr-int", "mock-str", "mock-hex"],
)
def test_other_call_shapes_are_handed_on(installed, probe, call, runs_body):
    # Shapes the interpreter refuses while binding arguments never start the
    # body; the rest must reach it.
    got, started = probe.python_calls(lambda: outcome(call))
    assert bool(started) == runs_body
    assert got == stdlib_outcome(call)


@pytest.fixture
def write_text(text_routine, hooks):
    """The hex writer of one routine, run by name whichever the processor chose."""
    return lambda value, hyphenated: hooks.write_uuid_text(value, hyphenated, text_routine)


def routine_values():
    # Each of the 32 digits, in turn, set to each of its 16 values on a field
    # of zeros and on a field of f's, then random values.
    for digit in range(32):
        for nibble in range(16):
            yield nibble << (4 * digit)
            yield (2**128 - 1) ^ ((15 - nibble) << (4 * digit))
    rng = random.Random(4122)
    yield from (rng.getrandbits(128) for _ in range(2000))


def test_each_routine_writes_the_standard_librarys_text(write_text):
    for value in routine_values():
        digits = f"{value:032x}"
        assert write_text(value, False) == digits
        assert write_text(value, True) == "-".join(
            (digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:])
        )
