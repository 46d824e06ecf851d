"""uuid6() and uuid8() as Lib/uuid.py of CPython 3.14 writes them, building the
UUID class of a module given.

korvane.uuid6() and korvane.uuid8() exist on every version and make the values
that 3.14's functions make. Where the running version's uuid module has neither
(before 3.14) these are what korvane's are compared with; where it has both,
the tests check that these agree with it, so that they stay a faithful copy."""

import random
import sys
import time
import types


def for_module(module):
    """A namespace with module's UUID and SafeUUID and uuid6() and uuid8() that
    build module.UUID instances, as module.UUID._from_int does from 3.14."""
    last_timestamp = None

    def from_int(value):
        assert 0 <= value <= (1 << 128) - 1, repr(value)
        u = object.__new__(module.UUID)
        object.__setattr__(u, "int", value)
        object.__setattr__(u, "is_safe", module.SafeUUID.unknown)
        return u

    def uuid6(node=None, clock_seq=None):
        nonlocal last_timestamp
        nanoseconds = time.time_ns()
        timestamp = nanoseconds // 100 + 0x01B21DD213814000
        if last_timestamp is not None and timestamp <= last_timestamp:
            timestamp = last_timestamp + 1
        last_timestamp = timestamp
        if clock_seq is None:
            import random

            clock_seq = random.getrandbits(14)
        time_hi_and_mid = (timestamp >> 12) & 0xFFFF_FFFF_FFFF
        time_lo = timestamp & 0x0FFF
        clock_s = clock_seq & 0x3FFF
        if node is None:
            node = module.getnode()
        value = time_hi_and_mid << 80
        value |= time_lo << 64
        value |= clock_s << 48
        value |= node & 0xFFFF_FFFF_FFFF
        value |= (6 << 76) | (0x8000 << 48)
        return from_int(value)

    def uuid8(a=None, b=None, c=None):
        if a is None:
            import random

            a = random.getrandbits(48)
        if b is None:
            import random

            b = random.getrandbits(12)
        if c is None:
            import random

            c = random.getrandbits(62)
        value = (a & 0xFFFF_FFFF_FFFF) << 80
        value |= (b & 0xFFF) << 64
        value |= c & 0x3FFF_FFFF_FFFF_FFFF
        value |= (8 << 76) | (0x8000 << 48)
        return from_int(value)

    return types.SimpleNamespace(
        UUID=module.UUID, SafeUUID=module.SafeUUID, uuid6=uuid6, uuid8=uuid8
    )


# --- cases the native and the pure-Python uuid8() are both held to ------------


class _Number(int):
    """An int subclass that keeps int's arithmetic."""


# Explicit fields, by what they try: each is masked as Python's & masks it.
UUID8_EXPLICIT_FIELDS = {
    "zeros": (0, 0, 0),
    "all ones": (2**48 - 1, 0xFFF, 2**62 - 1),
    "negatives": (-1, -2, -(2**70) - 3),
    "wider than 64 bits": (2**200 + 12345, 2**64 + 0xABC, 2**130 + 2**63 + 9),
    "bools": (True, False, True),
    "int subclass": (_Number(7), _Number(-8), _Number(2**63)),
}

# Calls that leave fields to random.getrandbits: (args, kwargs).
UUID8_DEFAULTED = {
    "none given": ((), {}),
    "all None": ((None, None, None), {}),
    "a given": ((5,), {}),
    "b given": ((None, 7), {}),
    "a by keyword": ((), {"a": 5}),
    "c by keyword": ((), {"c": 9}),
    "b None by keyword": ((1,), {"b": None}),
}


def _unimportable_random(monkeypatch):
    monkeypatch.setitem(sys.modules, "random", None)


def _raising_getrandbits(monkeypatch):
    def getrandbits(bits):
        raise ValueError(f"no {bits} bits today")

    monkeypatch.setattr(random, "getrandbits", getrandbits)


# Ways to break the source of uuid8()'s defaults, each given a monkeypatch:
# its failure must reach the caller as uuid.py lets it.
BROKEN_RANDOM = {"import": _unimportable_random, "getrandbits": _raising_getrandbits}


# --- how the native and the pure-Python uuid7() lay their values out ---------


def millisecond_of(u):
    return u.int >> 80


def counter_of(u):
    """The 42-bit counter of a version 7 value: bits 75-64 above bits 61-32."""
    return ((u.int >> 64) & 0xFFF) << 30 | ((u.int >> 32) & 0x3FFF_FFFF)


def assert_uuid7_sequence(values, before, after):
    """values, made one after another between the clock readings `before` and
    `after` (milliseconds), increase, keep their millisecond within the
    readings, and count up by one within a millisecond, a new one starting a
    fresh counter with its top bit clear."""
    assert all(x.int < y.int for x, y in zip(values, values[1:]))
    assert before <= millisecond_of(values[0]) and millisecond_of(values[-1]) <= after
    same_millisecond = 0
    for x, y in zip(values, values[1:]):
        if millisecond_of(x) == millisecond_of(y):
            assert counter_of(y) == counter_of(x) + 1
            same_millisecond += 1
        else:
            assert counter_of(y) < 2**41
    assert same_millisecond > 0
