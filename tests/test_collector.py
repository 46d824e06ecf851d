"""UUIDs that korvane makes and that can be in no reference cycle are kept out
of the collector's lists; nothing else about them changes."""

import copy
import gc
import pickle
import uuid
import weakref

import pytest

import korvane
from support import TEXT, Number, Sub

MAKERS = {
    "uuid1()": lambda: uuid.uuid1(),
    "uuid3()": lambda: uuid.uuid3(uuid.NAMESPACE_DNS, "a"),
    "uuid4()": lambda: uuid.uuid4(),
    "uuid5()": lambda: uuid.uuid5(uuid.NAMESPACE_DNS, "a"),
    "korvane.uuid6()": lambda: korvane.uuid6(),
    "korvane.uuid7()": lambda: korvane.uuid7(),
    "korvane.uuid8()": lambda: korvane.uuid8(),
    "UUID(str)": lambda: uuid.UUID(TEXT),
    "UUID(int=)": lambda: uuid.UUID(int=5),
    "UUID(bytes=)": lambda: uuid.UUID(bytes=bytes(16)),
    "UUID(fields=)": lambda: uuid.UUID(fields=(1, 2, 3, 4, 5, 6)),
    "UUID(int=, is_safe=)": lambda: uuid.UUID(int=5, is_safe=uuid.SafeUUID.safe),
    "copy": lambda: copy.copy(uuid.UUID(int=5)),
    "pickle": lambda: pickle.loads(pickle.dumps(uuid.UUID(int=5))),
    # How pydantic-core and psycopg's compiled loader make theirs.
    "__new__ and object.__setattr__": lambda: from_parts(uuid.UUID, 5),
}


def from_parts(cls, value):
    u = cls.__new__(cls)
    object.__setattr__(u, "int", value)
    object.__setattr__(u, "is_safe", uuid.SafeUUID.unknown)
    return u


@pytest.mark.parametrize("maker", MAKERS)
def test_made_uuids_are_untracked_and_behave_as_before(maker, installed):
    u = MAKERS[maker]()
    assert not gc.is_tracked(u)
    reference = weakref.ref(u)
    assert reference() is u
    assert copy.deepcopy(u) == u and pickle.loads(pickle.dumps(u)) == u
    del u
    assert reference() is None


STILL_TRACKED = {
    # A subclass instance may hold anything in attributes of its own.
    "subclass": lambda: Sub(int=5),
    "subclass, __new__ and object.__setattr__": lambda: from_parts(Sub, 5),
    # An int subclass may carry a __dict__, and so a cycle.
    "int subclass": lambda: uuid.UUID(int=Number(5)),
    # is_safe is stored as given, whatever it is.
    "is_safe not a member": lambda: uuid.UUID(int=5, is_safe=[]),
}


@pytest.mark.parametrize("maker", STILL_TRACKED)
def test_instances_that_may_hold_other_objects_stay_tracked(maker, installed):
    assert gc.is_tracked(STILL_TRACKED[maker]())


def test_without_korvane_nothing_changes():
    assert gc.is_tracked(uuid.uuid4())
    assert gc.is_tracked(from_parts(uuid.UUID, 5))


def test_a_store_of_something_else_tracks_the_instance_again(installed):
    u = uuid.UUID(int=5)
    assert not gc.is_tracked(u)
    u.__init__(int=Number(6))
    assert gc.is_tracked(u)
    u.__init__(int=7)
    assert not gc.is_tracked(u)
    u.__setstate__({"int": Number(8), "is_safe": 0})
    assert gc.is_tracked(u)


def test_a_cycle_made_behind_korvanes_back_is_never_a_crash(installed):
    # object.__setattr__ bypasses every store of korvane's: the cycle below is
    # never collected (a leak, as documented), but everything stays sound.
    u = uuid.uuid4()
    box = [u]
    object.__setattr__(u, "int", box)
    reference = weakref.ref(u)
    del u, box
    gc.collect()
    assert reference() is not None
    object.__setattr__(reference(), "int", 0)
    gc.collect()
    assert reference() is None


def test_instances_made_before_install_and_freed_after_uninstall():
    before = [uuid.uuid4() for _ in range(100)]
    korvane.install()
    during = [uuid.uuid4() for _ in range(100)]
    korvane.uninstall()
    assert all(gc.is_tracked(u) for u in before)
    assert not any(gc.is_tracked(u) for u in during)
    del before, during
    gc.collect()
