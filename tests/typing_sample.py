"""A program that uses every function of korvane the way its callers do. It is
only type-checked, by `mypy --strict` against the installed stub
(tests/test_typing.py): each `assert_type` pins a result type, so a stub that
said `Any` would fail."""

import uuid
from typing import assert_type

import korvane


def start() -> bool:
    korvane.install()
    korvane.reseed_rng()
    return korvane.installed()


def stop() -> None:
    korvane.uninstall()
    assert_type(korvane.installed(), bool)


def time_ordered(node: int | None, clock_seq: int | None) -> list[uuid.UUID]:
    made = [
        korvane.uuid6(),
        korvane.uuid6(node),
        korvane.uuid6(node, clock_seq),
        korvane.uuid6(node=0x1234_5678_9ABC, clock_seq=7),
        korvane.uuid6(clock_seq=clock_seq),
        korvane.uuid7(),
    ]
    assert_type(korvane.uuid6(), uuid.UUID)
    assert_type(korvane.uuid7(), uuid.UUID)
    return made


def custom(a: int, b: int | None) -> str:
    value = korvane.uuid8(a, b, c=None)
    assert_type(value, uuid.UUID)
    assert_type(korvane.uuid8(), uuid.UUID)
    assert_type(korvane.uuid8(c=3), uuid.UUID)
    return str(value)
