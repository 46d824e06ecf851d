"""Instances korvane must not read as it reads a UUID: a C type of its own
layout patched under uuid.UUID as asyncpg patches its own
(tests/foreign_layout/foreign_uuid.c), and subclasses that override what
uuid.py reads. Every entry point korvane patches, called on them bound and
unbound, in both orders, and in dicts, sets and sorts, gives what the standard
library gives (tests/foreign_cases.py holds the table); each group runs in
fresh interpreters, so that a crash fails its cases."""

import uuid

import pytest

import foreign_cases
import foreign_types
from support import PROPERTIES, STDLIB_HAS_V6_TO_V8


@pytest.mark.parametrize("group", foreign_cases.GROUPS)
def test_every_entry_point_gives_what_uuid_py_gives(group, foreign_extension):
    differ, crashed, count = foreign_cases.run_table("foreign", group, foreign_extension)
    assert count > 0
    assert not differ and not crashed, foreign_cases.report(differ, crashed, count)


def test_the_table_covers_every_patched_row():
    """Every method, getter and _from_int of korvane's rows is called by a case."""
    labels = " ".join(label for group in foreign_cases.GROUPS
                      for label, _ in foreign_cases.cases("subclasses", group))
    methods = ["__init__", "__getstate__", "__setstate__", "__eq__", "__lt__", "__gt__",
               "__le__", "__ge__", "__hash__", "__int__", "__repr__", "__setattr__", "__str__",
               *(["_from_int"] if STDLIB_HAS_V6_TO_V8 else []), "uuid3", "uuid5",
               *(f".{name}" for name in PROPERTIES)]  # fmt: skip
    assert [name for name in methods if name not in labels] == []


def test_the_foreign_type_is_a_faithful_uuid_without_korvane(foreign_extension_module):
    """What the table compares against means something: uuid.py, reading the
    foreign instance through its own int, gives what it gives for the UUID."""
    foreign = foreign_extension_module.heap_type_under(uuid.UUID)(foreign_cases.TEXT)
    plain = uuid.UUID(foreign_cases.TEXT)
    assert isinstance(foreign, uuid.UUID) and foreign == plain and plain == foreign
    for name in PROPERTIES:
        assert getattr(foreign, name) == getattr(plain, name), name
    assert (str(foreign), hash(foreign), int(foreign)) == (str(plain), hash(plain), int(plain))
    assert foreign.__getstate__() == plain.__getstate__()
    assert sorted([plain, foreign]) == [plain, foreign]
