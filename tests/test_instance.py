"""The instance test, reading and storing the slots of UUID instances, and
converting between ints and 128-bit values through the interpreter's digits."""

import ctypes
import gc
import sys
import uuid
from unittest import mock

import pytest

from support import Number, odd_instance


class UUIDSubclass(uuid.UUID):
    pass


class SlottedUUIDSubclass(uuid.UUID):
    __slots__ = ("extra",)


class IntByProperty(uuid.UUID):
    int = property(lambda self: 7)


class SlotsOfItsOwn(uuid.UUID):
    __slots__ = ("int",)


class ClaimsToBeUUID:
    @property
    def __class__(self):
        return uuid.UUID


def with_empty_int_slot():
    u = uuid.UUID(int=0)
    object.__delattr__(u, "int")
    return u


# --- integer conversion --------------------------------------------------------


@pytest.mark.parametrize(
    "value, digits",
    [
        (0, 0),
        (1, 1),
        (2**30 - 1, 1),
        (2**30, 2),
        (2**60, 3),
        (2**90, 4),
        (2**120 - 1, 4),
        (2**120, 5),
        (2**128 - 1, 5),
    ],
    ids=["0", "1", "2**30-1", "2**30", "2**60", "2**90", "2**120-1", "2**120", "2**128-1"],
)
def test_u128_round_trip_builds_fresh_normalised_ints(hooks, value, digits):
    result = hooks.u128_to_pylong(value)
    assert type(result) is int
    assert result is not value  # never the interpreter's shared small int
    assert hooks.long_tag(result) == (digits << 3 if digits else 1)
    assert hooks.long_tag(value) >> 3 == digits
    # A wrongly laid out int still has to hold up in the interpreter's own code.
    assert result == value and hash(result) == hash(value) and str(result) == str(value)
    assert result + 1 - 1 == value and result * 3 == value * 3
    assert hooks.pylong_to_u128(result) == value
    assert hooks.pylong_to_u128(value) == value


def first_digit(integer):
    """The first 30-bit digit of an int as the interpreter stores it."""
    return ctypes.c_uint32.from_address(id(integer) + int.__basicsize__).value


ZEROS = {
    "u128_to_pylong(0)": lambda hooks: hooks.u128_to_pylong(0),
    "UUID(zero text).int": lambda hooks: uuid.UUID("0" * 32).int,
    "UUID(bytes=zeros).int": lambda hooks: uuid.UUID(bytes=bytes(16)).int,
}


@pytest.mark.parametrize("make", ZEROS.values(), ids=ZEROS)
def test_a_made_zero_has_its_digit_cleared(hooks, installed, make):
    # The interpreter's own zero has a first digit of 0, which 3.15 reads (its
    # debug build asserts it); a zero built on an int object that a free list
    # hands back must not keep the digit of the int that was there before.
    for _ in range(20):
        leftovers = [int(str(12345 + i)) for i in range(50)]
        del leftovers
        zero = make(hooks)
        assert type(zero) is int and first_digit(zero) == 0
        assert zero == 0 and hash(zero) == 0


@pytest.mark.parametrize(
    "candidate",
    [-1, -(2**100), 2**128, 2**128 + 1, 2**150, Number(-1), Number(2**128)]
    + [1.0, "1", b"\x01", None],
    ids=repr,
)
def test_pylong_to_u128_refuses_what_is_not_a_128_bit_int(hooks, candidate):
    assert hooks.pylong_to_u128(candidate) is None


@pytest.mark.parametrize(
    "candidate, value",
    [
        (True, 1),
        (False, 0),
        (Number(5), 5),
        (Number(0), 0),
        (Number(2**128 - 1), 2**128 - 1),
    ],
    ids=repr,
)
def test_pylong_to_u128_reads_int_subclasses_by_value(hooks, candidate, value):
    assert hooks.pylong_to_u128(candidate) == value


# --- the instance test and reading the int slot ----------------------------------


@pytest.mark.parametrize(
    "make, passes",
    [
        (lambda: uuid.UUID(int=1), True),
        (lambda: UUIDSubclass(int=1), True),
        (lambda: SlottedUUIDSubclass(int=1), True),
        (lambda: uuid.UUID.__new__(uuid.UUID), True),
        (lambda: uuid.UUID.__new__(IntByProperty), False),
        (lambda: uuid.UUID.__new__(SlotsOfItsOwn), False),
        (lambda: uuid.UUID, False),
        (lambda: 1, False),
    ],
    ids=[
        "UUID",
        "subclass",
        "subclass with more slots",
        "never initialised",
        "int by property",
        "int slot of its own",
        "the class",
        "int",
    ],
)
def test_instance_test_admits_uuid_and_subclasses_that_keep_its_slots(hooks, make, passes):
    assert hooks.reads_by_value(make()) is passes


def test_a_subclass_answer_is_kept_under_the_class_version_tag(installed, hooks):
    # A class gets a version tag only while its bases can: once UUID is out of
    # them, no subclass's answer is ever found again.
    testcapi = pytest.importorskip("_testcapi")

    class Tagged(uuid.UUID):
        pass

    u = Tagged(int=5)
    assert u.hex == "%032x" % 5
    assert testcapi.type_get_version(uuid.UUID) != 0 and testcapi.type_get_version(Tagged) != 0
    hits = hooks.cache_counts()["subclass_answer_hits"]
    assert u.hex == "%032x" % 5
    assert hooks.cache_counts()["subclass_answer_hits"] > hits


@pytest.mark.parametrize(
    "make",
    [
        lambda: mock.Mock(spec=uuid.UUID),
        lambda: mock.NonCallableMagicMock(spec=uuid.UUID),
        ClaimsToBeUUID,
    ],
    ids=["Mock", "NonCallableMagicMock", "__class__ property"],
)
def test_instance_test_trusts_the_type_not_isinstance(hooks, make):
    impostor = make()
    assert isinstance(impostor, uuid.UUID)
    assert not hooks.reads_by_value(impostor)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: uuid.UUID(int=2**128 - 1), 2**128 - 1),
        (lambda: UUIDSubclass(int=2**127 + 3), 2**127 + 3),
        (lambda: SlottedUUIDSubclass(int=7), 7),
        (lambda: odd_instance(True), 1),
        (lambda: odd_instance(Number(9)), 9),
        (lambda: uuid.UUID.__new__(uuid.UUID), None),
        (with_empty_int_slot, None),
        (lambda: odd_instance("1"), None),
        (lambda: odd_instance(1.0), None),
        (lambda: odd_instance(-1), None),
        (lambda: odd_instance(2**128), None),
    ],
    ids=[
        "UUID",
        "subclass",
        "subclass with more slots",
        "True",
        "int subclass",
        "never initialised",
        "slot deleted",
        "str",
        "float",
        "negative",
        "2**128",
    ],
)
def test_read_uuid_int(hooks, make, expected):
    assert hooks.read_uuid_int(make()) == expected


# --- building instances and storing slots ----------------------------------------


@pytest.mark.parametrize(
    "value", [0, 1, 2**64, 2**128 - 1, 0x6BA7B8109DAD11D180B400C04FD430C8], ids=hex
)
def test_allocate_uuid_gives_a_complete_uuid(hooks, value):
    u = hooks.allocate_uuid(value)
    assert type(u) is uuid.UUID
    assert u.int == value and u.int is not value
    digits = (value.bit_length() + 29) // 30
    assert hooks.long_tag(u.int) == (digits << 3 if digits else 1)
    assert u.is_safe is uuid.SafeUUID.unknown
    assert str(u) == str(uuid.UUID(int=value)) and u == uuid.UUID(int=value)
    assert hooks.read_uuid_int(u) == value


def reference_counts(values):
    """The count of each value as a list holds it. One function reads the made
    values and the reference alike: how a count read counts its own argument
    differs between versions (3.14 passes a local without a new reference)."""
    return [sys.getrefcount(value) for value in values]


def test_allocated_uuids_hold_one_reference_each(hooks):
    # A UUID held by nothing but a list, and its int by nothing but a slot, for
    # comparison.
    references = [uuid.UUID(int=int("1" * 30))]
    unknown = uuid.SafeUUID.unknown
    # Garbage of earlier tests, freed by a collection midway, would move the
    # count of SafeUUID.unknown by the UUIDs it holds.
    gc.collect()
    gc.disable()
    try:
        before = sys.getrefcount(unknown)
        made = [hooks.allocate_uuid(2**100 + n) for n in range(100)]
        assert sys.getrefcount(unknown) == before + 100
        ints, reference_ints = [u.int for u in made], [u.int for u in references]
        assert set(reference_counts(ints)) == set(reference_counts(reference_ints))
        del ints, reference_ints
        assert set(reference_counts(made)) == set(reference_counts(references))
        del made
        assert sys.getrefcount(unknown) == before
    finally:
        gc.enable()


@pytest.mark.parametrize(
    "make",
    [
        lambda: uuid.UUID(int=3),
        lambda: uuid.UUID.__new__(uuid.UUID),
        lambda: SlottedUUIDSubclass(int=3),
    ],
    ids=["UUID", "never initialised", "subclass"],
)
@pytest.mark.parametrize(
    "is_safe", [None, uuid.SafeUUID.safe, uuid.SafeUUID.unsafe, uuid.SafeUUID.unknown], ids=repr
)
def test_set_uuid_slots_stores_both_slots(hooks, make, is_safe):
    u = make()
    value = 2**127 + 11
    hooks.set_uuid_slots(u, value, is_safe)
    assert u.int == value and u.int is not value
    assert u.is_safe is (uuid.SafeUUID.unknown if is_safe is None else is_safe)
    assert hooks.read_uuid_int(u) == value


@pytest.mark.parametrize("integer", [2**127 + 11, Number(12), True], ids=repr)
def test_set_uuid_slots_from_an_int_object_stores_that_object(hooks, integer):
    u = uuid.UUID(int=3)
    hooks.set_uuid_slots(u, integer, uuid.SafeUUID.safe, True)
    assert u.int is integer and u.is_safe is uuid.SafeUUID.safe


@pytest.mark.parametrize("keep_object", [False, True], ids=["built int", "given int"])
def test_replaced_slot_contents_are_released_after_both_stores(hooks, keep_object):
    seen = []

    class Finalised(int):
        def __del__(self):
            seen.append((int(owner.int), owner.is_safe.name))

    owner = uuid.UUID(int=0)
    object.__setattr__(owner, "int", Finalised(5))
    object.__setattr__(owner, "is_safe", uuid.SafeUUID.unsafe)
    safe_before = sys.getrefcount(uuid.SafeUUID.safe)
    unsafe_before = sys.getrefcount(uuid.SafeUUID.unsafe)

    hooks.set_uuid_slots(owner, 2**90 + 9, uuid.SafeUUID.safe, keep_object)
    # Read as the counts before were, outside an assert statement: before 3.14
    # pytest's rewritten assert holds the member in a temporary of its own.
    safe_after = sys.getrefcount(uuid.SafeUUID.safe)
    unsafe_after = sys.getrefcount(uuid.SafeUUID.unsafe)

    assert seen == [(2**90 + 9, "safe")]
    assert safe_after == safe_before + 1
    assert unsafe_after == unsafe_before - 1


# --- what the instance test protects once installed --------------------------------


def lookalike_class():
    """A class that runs UUID's own (patched) functions but whose instances
    keep int in a __dict__, not in UUID's slots, and claim to be UUIDs."""
    namespace = {
        name: value
        for name, value in vars(uuid.UUID).items()
        if name not in ("__slots__", "int", "is_safe", "__weakref__")
    }
    namespace["__class__"] = property(lambda self: uuid.UUID)
    return type("Lookalike", (), namespace)


LOOKALIKE_VALUE = 0x6BA7B8109DAD11D180B400C04FD430C8

ACCESSES = {
    "str": str,
    "repr": repr,
    "int": int,
    "hash": hash,
    "==": lambda u: u == uuid.UUID(int=LOOKALIKE_VALUE),
    "<": lambda u: u < uuid.UUID(int=LOOKALIKE_VALUE + 1),
    "__getstate__": lambda u: u.__getstate__(),
    "bytes": lambda u: u.bytes,
    "bytes_le": lambda u: u.bytes_le,
    "fields": lambda u: u.fields,
    "time": lambda u: u.time,
    "clock_seq": lambda u: u.clock_seq,
    "node": lambda u: u.node,
    "hex": lambda u: u.hex,
    "urn": lambda u: u.urn,
    "variant": lambda u: u.variant,
    "version": lambda u: u.version,
}


@pytest.mark.parametrize("access", ACCESSES.values(), ids=ACCESSES.keys())
def test_uuid_functions_on_a_lookalike_read_its_attribute_not_slots(installed, access):
    lookalike = lookalike_class()(int=LOOKALIKE_VALUE)
    assert isinstance(lookalike, uuid.UUID)
    assert access(lookalike) == access(uuid.UUID(int=LOOKALIKE_VALUE))


def test_constructor_keeps_the_given_int_object(installed):
    value = int("9" * 35)
    assert uuid.UUID(int=value).int is value
