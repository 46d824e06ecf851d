"""uuid6() and uuid8() as Lib/uuid.py of CPython 3.14 writes them, building the
UUID class of a module given.

korvane.uuid6() and korvane.uuid8() exist on every version and make the values
that 3.14's functions make. Where the running version's uuid module has neither
(before 3.14) these are what korvane's are compared with; where it has both,
the tests check that these agree with it, so that they stay a faithful copy."""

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
