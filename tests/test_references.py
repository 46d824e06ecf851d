"""What korvane takes from the uuid module once, and the watcher on uuid's
dictionary that keeps the node state in step with later rebinding."""

import ctypes
import sys
import textwrap
import types
import uuid

import pytest

import korvane
from support import (
    GETNODE_CALLS,
    HIGHEST_INIT_VERSION,
    CountingGetnode,
    needs_hooks,
    outcome,
    run_python,
)

SLOT_OFFSETS_ERROR = "korvane: unable to resolve required UUID int/is_safe slot offsets"
GETNODE_MISSING = "korvane: uuid.getnode is missing"
# A node the stand-ins give and uuid._node holds, and one that neither does.
CACHED_NODE = 0x0123456789AB
OTHER_NODE = 0x0A0B0C0D0E0F


def run_counting_getnode(code):
    """run_python(code), with getnode_calls() of support's GETNODE_CALLS."""
    return run_python("import sys, uuid\n" + GETNODE_CALLS + textwrap.dedent(code))


# --- the cache -----------------------------------------------------------------


def test_slot_offsets_point_at_the_int_and_is_safe_slots(hooks):
    state = hooks.state()
    u = uuid.UUID(int=2**100 + 5, is_safe=uuid.SafeUUID.safe)

    def slot(offset):
        return ctypes.c_void_p.from_address(id(u) + offset).value

    assert state["int_slot_offset"] > 0 and state["is_safe_slot_offset"] > 0
    assert slot(state["int_slot_offset"]) == id(u.int)
    assert slot(state["is_safe_slot_offset"]) == id(u.is_safe)


def test_a_complete_load_is_never_repeated(hooks, monkeypatch):
    before = hooks.state()

    class NoSlots:
        pass

    # A load that imported or looked anything up again would fail on each of these.
    monkeypatch.setattr(uuid, "UUID", NoSlots)
    monkeypatch.delattr(uuid, "SafeUUID")
    monkeypatch.setitem(sys.modules, "uuid", None)
    hooks.load_references()
    korvane.install()
    korvane.uninstall()

    after = hooks.state()
    for key in ("uuid_type", "int_slot_offset", "is_safe_slot_offset", "watcher_id"):
        assert after[key] == before[key], key


def uuid6_nodes(probe):
    """Three korvane.uuid6() nodes, and how often uuid.py's getnode ran for them."""
    nodes, started = probe.python_calls(lambda: [korvane.uuid6().node for _ in range(3)])
    return nodes, started.count("getnode")


def stand_in():
    pass


# (what a test does to the module before the first load, what the load holds)
FIRST_LOADS = {
    "_generate_time_safe None": (
        lambda m: m.setattr(uuid, "_generate_time_safe", None),
        lambda: None,
    ),
    "_generate_time_safe absent": (
        lambda m: m.delattr(uuid, "_generate_time_safe"),
        lambda: None,
    ),
    "_generate_time_safe rebound": (
        lambda m: m.setattr(uuid, "_generate_time_safe", stand_in),
        lambda: stand_in,
    ),
}


@needs_hooks
def test_first_load_reads_the_standard_module(fresh_load, probe):
    fresh_load.load_references()
    state = fresh_load.state()
    assert state["generate_time_safe"] is uuid._generate_time_safe
    assert state["original_getnode"] is uuid.getnode
    assert state["highest_init_version"] == HIGHEST_INIT_VERSION
    assert state["uuid_type"] is uuid.UUID
    # Nothing is cached yet: the first call asks getnode, the next ones do not.
    assert uuid6_nodes(probe) == ([uuid.getnode()] * 3, 1)


@needs_hooks
@pytest.mark.parametrize("change, holds", FIRST_LOADS.values(), ids=FIRST_LOADS.keys())
def test_first_load_reads_the_module_as_it_is(fresh_load, monkeypatch, change, holds):
    change(monkeypatch)
    fresh_load.load_references()
    assert fresh_load.state()["generate_time_safe"] is holds()


@needs_hooks
def test_highest_init_version_is_the_running_pythons(fresh_load, monkeypatch):
    # Whatever the module holds; before 3.14 uuid.py has no uuid6 to delete.
    monkeypatch.delattr(uuid, "uuid6", raising=False)
    fresh_load.load_references()
    assert fresh_load.state()["highest_init_version"] == HIGHEST_INIT_VERSION
    korvane.install()
    assert korvane.installed()
    assert uuid.UUID(int=0, version=HIGHEST_INIT_VERSION).version == HIGHEST_INIT_VERSION


@needs_hooks
def test_missing_getnode_fails_every_load_until_restored(fresh_load, probe, monkeypatch):
    saved = uuid.getnode
    monkeypatch.delattr(uuid, "getnode")
    for load in (korvane.install, fresh_load.load_references, korvane.install):
        with pytest.raises(RuntimeError) as raised:
            load()
        assert str(raised.value) == GETNODE_MISSING
    assert not korvane.installed()
    assert not hasattr(uuid.uuid4, "korvane._original_vectorcall")

    monkeypatch.undo()
    korvane.install()
    assert korvane.installed()
    assert fresh_load.state()["original_getnode"] is saved
    assert uuid6_nodes(probe) == ([saved()] * 3, 1)


# Classes put in place of uuid.UUID before the first load. Only member
# descriptors of the class itself or of a base describe slots that its
# instances really have.
def int_is_a_property():
    class Fake:
        __slots__ = ("is_safe",)
        int = property(lambda self: 0)

    return Fake


def subclass_shadows_int_with_a_property():
    class Fake(uuid.UUID):
        int = property(lambda self: 0)

    return Fake


def no_is_safe():
    class Fake:
        __slots__ = ("int",)

    return Fake


def slots_borrowed_from_an_unrelated_class():
    class Other:
        __slots__ = ("int", "is_safe")

    class Fake:
        int = Other.int
        is_safe = Other.is_safe

    return Fake


def uuids_own_slots_on_an_unrelated_class():
    class Fake:
        int = uuid.UUID.int
        is_safe = uuid.UUID.is_safe

    return Fake


def both_names_on_one_slot():
    class Fake:
        __slots__ = ("int",)

    Fake.is_safe = Fake.__dict__["int"]
    return Fake


def not_a_class():
    return types.SimpleNamespace(int=uuid.UUID.int, is_safe=uuid.UUID.is_safe)


REFUSED_UUID_CLASSES = [
    int_is_a_property,
    subclass_shadows_int_with_a_property,
    no_is_safe,
    slots_borrowed_from_an_unrelated_class,
    uuids_own_slots_on_an_unrelated_class,
    both_names_on_one_slot,
    not_a_class,
]


@needs_hooks
@pytest.mark.parametrize("fake", REFUSED_UUID_CLASSES, ids=lambda fake: fake.__name__)
def test_uuid_class_without_usable_slots_is_refused(fresh_load, monkeypatch, fake):
    real = uuid.UUID
    monkeypatch.setattr(uuid, "UUID", fake())
    with pytest.raises(RuntimeError) as raised:
        korvane.install()
    assert str(raised.value) == SLOT_OFFSETS_ERROR
    assert not korvane.installed()
    functions = [uuid.uuid1, uuid.uuid4, real.__init__, real.__str__, real.bytes.fget]
    assert not [f for f in functions if hasattr(f, "korvane._original_vectorcall")]

    monkeypatch.undo()
    korvane.install()
    assert korvane.installed() and fresh_load.state()["uuid_type"] is real
    assert fresh_load.read_uuid_int(real(int=2**127)) == 2**127


class PlainSubclass(uuid.UUID):
    pass


class SubclassWithMoreSlots(uuid.UUID):
    __slots__ = ("extra",)


class UnrelatedClassWithBothSlots:
    __slots__ = ("is_safe", "extra", "int")


@needs_hooks
@pytest.mark.parametrize(
    "fake", [PlainSubclass, SubclassWithMoreSlots, UnrelatedClassWithBothSlots],
    ids=lambda fake: fake.__name__,
)  # fmt: skip
def test_slots_of_the_class_or_a_base_are_accepted(fresh_load, monkeypatch, fake):
    monkeypatch.setattr(uuid, "UUID", fake)
    fresh_load.load_references()
    assert fresh_load.state()["uuid_type"] is fake
    f = fake.__new__(fake)
    object.__setattr__(f, "is_safe", None)
    object.__setattr__(f, "int", 12345)
    assert fresh_load.read_uuid_int(f) == 12345


@needs_hooks
@pytest.mark.parametrize(
    "damage, error",
    [
        (lambda m: m.setitem(sys.modules, "uuid", None), ImportError),
        (lambda m: m.delattr(uuid, "UUID"), AttributeError),
        (lambda m: m.delattr(uuid, "SafeUUID"), AttributeError),
        (
            lambda m: m.setattr(uuid, "SafeUUID", type("SafeUUID", (), {"safe": 0, "unsafe": -1})),
            AttributeError,
        ),
        (lambda m: m.delattr(uuid, "RESERVED_MICROSOFT"), AttributeError),
    ],
    ids=["no module", "no UUID", "no SafeUUID", "SafeUUID without unknown", "no RESERVED_MICROSOFT"],
)
def test_failed_load_is_retried_from_the_start(fresh_load, monkeypatch, damage, error):
    damage(monkeypatch)
    with pytest.raises(error):
        korvane.install()
    assert not korvane.installed()
    monkeypatch.undo()
    korvane.install()
    assert korvane.installed()
    u = fresh_load.allocate_uuid(7)
    assert type(u) is uuid.UUID and u.is_safe is uuid.SafeUUID.unknown


# --- the watcher -----------------------------------------------------------------


@pytest.fixture
def trusted_stand_in():
    """Binds uuid.getnode bound to a counting stand-in that agrees with uuid._node,
    which korvane trusts and asks once: its node is then cached. Gives the
    stand-in and uuid.py's own getnode."""
    original = uuid.getnode
    stand_in = CountingGetnode(CACHED_NODE)
    uuid._node = CACHED_NODE
    uuid.getnode = stand_in
    assert [korvane.uuid6().node for _ in range(2)] == [CACHED_NODE] * 2
    assert stand_in.calls == 1
    return stand_in, original


# Each change of the uuid module takes the trusted stand-in and uuid.py's own
# getnode, and gives the other stand-ins it binds, whose calls count too.


def replace_getnode(stand_in, original):
    other = uuid.getnode = CountingGetnode(OTHER_NODE)
    return [other]


def replace_with_equal_behaviour(stand_in, original):
    def getnode():
        return stand_in()

    uuid.getnode = getnode
    return []


def delete_getnode(stand_in, original):
    del uuid.getnode
    return []


def restore_getnode(stand_in, original):
    uuid.getnode = lambda: 0
    uuid.getnode = stand_in
    return []


def restore_getnode_through_an_equal_key(stand_in, original):
    uuid.getnode = lambda: 0
    uuid.__dict__["".join(["get", "node"])] = stand_in
    return []


def restore_getnode_that_no_longer_agrees(stand_in, original):
    uuid._node = OTHER_NODE
    uuid.getnode = lambda: 0
    uuid.getnode = stand_in
    return []


def bind_the_original(stand_in, original):
    uuid.getnode = original
    return []


def bind_the_original_through_an_equal_key(stand_in, original):
    uuid.__dict__["".join(["get", "node"])] = original
    return []


def replace_getnode_then_set_node(stand_in, original):
    other = uuid.getnode = CountingGetnode(OTHER_NODE)
    uuid._node = CACHED_NODE + 1
    return [other]


def set_node_to_a_number(stand_in, original):
    uuid._node = CACHED_NODE + 1
    return []


def set_node_to_none(stand_in, original):
    uuid._node = None
    return []


def delete_node(stand_in, original):
    del uuid._node
    return []


def set_node_through_an_equal_key(stand_in, original):
    uuid.__dict__["".join(["_", "node"])] = 5
    return []


def rebind_another_function(stand_in, original):
    uuid.uuid4 = lambda: None
    return []


def add_an_attribute(stand_in, original):
    uuid.korvane_test_attribute = 1
    return []


CACHED = [CACHED_NODE] * 3
OTHER = [OTHER_NODE] * 3


# (change, how often three calls ask a getnode, what they give)
WATCHED_CHANGES = [
    # Only the very function first seen, or one that agreed with uuid._node,
    # is trusted; a new one, however alike, is asked again.
    (replace_getnode, 3, ("value", OTHER)),
    (replace_with_equal_behaviour, 1, ("value", CACHED)),
    (delete_getnode, 0, ("raises", RuntimeError, GETNODE_MISSING)),
    # Rebinding getnode drops the trust it had earned: back in place, the
    # stand-in is trusted again only if it still agrees with uuid._node.
    (restore_getnode, 1, ("value", CACHED)),
    (restore_getnode_through_an_equal_key, 1, ("value", CACHED)),
    (restore_getnode_that_no_longer_agrees, 3, ("value", CACHED)),
    (bind_the_original, 1, ("value", CACHED)),
    (bind_the_original_through_an_equal_key, 1, ("value", CACHED)),
    (replace_getnode_then_set_node, 3, ("value", OTHER)),
    # A change of uuid._node drops the cached node, not the trust.
    (set_node_to_a_number, 1, ("value", CACHED)),
    (set_node_to_none, 1, ("value", CACHED)),
    (delete_node, 1, ("value", CACHED)),
    (set_node_through_an_equal_key, 1, ("value", CACHED)),
    (rebind_another_function, 0, ("value", CACHED)),
    (add_an_attribute, 0, ("value", CACHED)),
]


@pytest.mark.parametrize(
    "change, asks, gives",
    WATCHED_CHANGES,
    ids=[change.__name__ for change, *_ in WATCHED_CHANGES],
)
def test_watcher_follows_changes_of_the_module(probe, trusted_stand_in, change, asks, gives):
    stand_in, original = trusted_stand_in
    getnodes = [stand_in, *change(stand_in, original)]
    before = sum(getnode.calls for getnode in getnodes)
    got, started = probe.python_calls(
        lambda: outcome(lambda: [korvane.uuid6().node for _ in range(3)])
    )
    # uuid.py's own getnode is counted by the probe, the stand-ins by themselves.
    asked = sum(getnode.calls for getnode in getnodes) - before + started.count("getnode")
    assert (asked, got) == (asks, gives)


@needs_hooks
@pytest.mark.parametrize("error", ["ZeroDivisionError", "KeyboardInterrupt", "MemoryError"])
def test_watcher_compares_keys_that_are_not_plain_strings(error):
    # A key that is not an exact str turns the dictionary's keys into the
    # general kind for good, so this runs away from the shared uuid module.
    # A key whose comparison raises may rebind any name korvane follows: the
    # error goes to the unraisable hook, the node is asked for again, and the
    # module's generators hand on to uuid.py.
    run_python(
        """
        import sys, uuid, korvane
        t = korvane._testing()

        class RaisingKey:
            def __hash__(self):
                return 0x5EED
            def __eq__(self, other):
                raise %s("compared")

        class Name(str):
            pass

        korvane.install()  # loads, taking uuid.py's getnode as the original
        calls = []
        def stand_in():
            calls.append(None)
            return %d

        uuid._node = %d
        uuid.getnode = stand_in
        assert korvane.uuid6().node == %d and len(calls) == 1
        reported = []
        sys.unraisablehook = lambda report: reported.append(type(report.exc_value))
        key = RaisingKey()
        uuid.__dict__[key] = 1
        assert reported == [%s], reported
        assert t.state()["getnode_mode"] == 1
        assert korvane.uuid6().node == %d and len(calls) == 2, calls
        assert type(uuid.uuid4()) is uuid.UUID
        del uuid.__dict__[key]
        assert reported == [%s] * 2, reported

        uuid.__dict__[Name("getnode")] = lambda: %d
        assert korvane.uuid6().node == %d
        """
        % ((error,) + (CACHED_NODE,) * 3 + (error, CACHED_NODE, error) + (OTHER_NODE,) * 2)
    )


def test_dropped_trusted_getnode_is_cleared_before_it_is_released(hooks):
    # The module holds the getnode korvane trusts, and rebinding it drops the
    # trust before the module lets go; only the hook leaves korvane holding
    # the last reference, which it must clear before the object goes away.
    seen = []

    class Finalised(CountingGetnode):
        def __del__(self):
            seen.append(hooks.state()["trusted_getnode"])

    hooks.set_node_cache(CACHED_NODE, False, Finalised(CACHED_NODE))
    uuid.getnode = lambda: CACHED_NODE
    assert seen == [None]


def test_generate_time_safe_follows_the_module(hooks):
    original = uuid._generate_time_safe

    def stand_in():
        return bytes(16), None

    base = sys.getrefcount(stand_in)
    uuid._generate_time_safe = stand_in
    assert hooks.state()["generate_time_safe"] is stand_in
    uuid._generate_time_safe = None
    assert hooks.state()["generate_time_safe"] is None
    assert sys.getrefcount(stand_in) == base
    uuid._generate_time_safe = stand_in
    del uuid._generate_time_safe
    assert hooks.state()["generate_time_safe"] is None
    assert sys.getrefcount(stand_in) == base
    uuid._generate_time_safe = original
    assert hooks.state()["generate_time_safe"] is original


def test_watcher_outlives_uninstall(monkeypatch):
    original = uuid.getnode
    monkeypatch.setattr(uuid, "_generate_time_safe", None)
    monkeypatch.setattr(uuid, "_node", CACHED_NODE)
    korvane.install()
    korvane.uninstall()
    assert korvane.uuid6().node == CACHED_NODE  # cached from uuid.py's getnode
    stand_in = CountingGetnode(OTHER_NODE)
    uuid.getnode = stand_in
    assert korvane.uuid6().node == OTHER_NODE
    korvane.install()
    assert uuid.uuid1().node == OTHER_NODE
    assert stand_in.calls == 2
    uuid.getnode = original
    assert uuid.uuid1().node == CACHED_NODE


def test_clearing_the_module_dict_counts_as_replaced(fresh_load, probe):
    original = uuid.getnode
    korvane.uuid6()  # loads, taking uuid.py's getnode as the original
    stand_in = CountingGetnode(CACHED_NODE)
    uuid._node = CACHED_NODE
    uuid.getnode = stand_in
    assert [korvane.uuid6().node for _ in range(2)] == [CACHED_NODE] * 2
    assert stand_in.calls == 1
    saved = dict(uuid.__dict__)
    uuid.__dict__.clear()
    try:
        with pytest.raises(RuntimeError) as raised:
            korvane.uuid6()
    finally:
        # Back in place, the stand-in is trusted no more: it disagrees with
        # uuid._node now, so it is asked on every call.
        saved["_node"] = OTHER_NODE
        uuid.__dict__.update(saved)
    assert str(raised.value) == GETNODE_MISSING
    assert [korvane.uuid6().node for _ in range(3)] == [CACHED_NODE] * 3
    assert stand_in.calls == 4
    uuid.getnode = original
    assert uuid6_nodes(probe) == ([original()] * 3, 1)


def test_generate_time_safe_follows_whole_dict_changes(hooks):
    # No per-key notification reaches the watcher here: a clear, then an update
    # of the empty dictionary that the interpreter makes as one clone.
    uuid._generate_time_safe = stand_in
    saved = dict(uuid.__dict__)
    uuid.__dict__.clear()
    after_clear = hooks.state()["generate_time_safe"]
    saved["_generate_time_safe"] = None
    uuid.__dict__.update(saved)
    assert uuid._generate_time_safe is None
    assert (after_clear, hooks.state()["generate_time_safe"]) == (None, None)


@needs_hooks
def test_one_watcher_for_the_life_of_the_process():
    # A reload of uuid, and a dict watcher of _testcapi's, are for good: a
    # fresh interpreter.
    pytest.importorskip("_testcapi")
    run_counting_getnode(
        """
        import importlib, uuid, korvane, _testcapi
        t = korvane._testing()
        t.load_references()
        watcher = t.state()["watcher_id"]
        assert watcher >= 0
        korvane.install(); korvane.uninstall(); korvane.install(); korvane.uninstall()
        t.load_references()
        korvane.uuid6()
        importlib.reload(uuid)
        korvane.install(); korvane.uninstall()
        assert t.state()["watcher_id"] == watcher
        # reload rebinds getnode in the same, still watched, dictionary: the
        # node cached from the old one is not served, the new one is asked.
        nodes, calls = getnode_calls(lambda: korvane.uuid6().node, uuid.getnode.__code__)
        assert nodes == [uuid.getnode()] * 3 and calls == 1, (nodes, calls)
        # watcher ids are handed out lowest first: a second korvane watcher would take this one
        assert _testcapi.add_dict_watcher(0) == watcher + 1
        """
    )


# --- errors that reach the caller --------------------------------------------------


def test_missing_slot_is_the_cause_of_the_refusal(fresh_load, monkeypatch):
    class NoIsSafe:
        __slots__ = ("int",)

    monkeypatch.setattr(uuid, "UUID", NoIsSafe)
    with pytest.raises(RuntimeError) as raised:
        korvane.install()
    assert str(raised.value) == SLOT_OFFSETS_ERROR
    cause = raised.value.__cause__
    assert type(cause) is AttributeError and "is_safe" in str(cause), cause
    assert raised.value.__suppress_context__


def test_an_interrupted_slot_lookup_is_raised_as_it_is(fresh_load, monkeypatch):
    class Interrupting(type):
        def __getattr__(cls, name):
            raise KeyboardInterrupt(name)

    class NoIsSafe(metaclass=Interrupting):
        __slots__ = ("int",)

    monkeypatch.setattr(uuid, "UUID", NoIsSafe)
    with pytest.raises(KeyboardInterrupt) as raised:
        korvane.install()
    assert raised.value.args == ("is_safe",)


@needs_hooks
def test_failed_load_leaves_what_it_kept_as_it_was(fresh_load, monkeypatch):
    # The class has no usable slots: nothing of the module is kept, nor is its
    # dictionary watched, until a load finds everything.
    before = fresh_load.state()
    real = uuid.UUID

    class NoIsSafe:
        __slots__ = ("int",)

    monkeypatch.setattr(uuid, "UUID", NoIsSafe)
    with pytest.raises(RuntimeError):
        fresh_load.load_references()
    assert fresh_load.state() == before
    monkeypatch.undo()
    fresh_load.load_references()
    assert fresh_load.state()["uuid_type"] is real
