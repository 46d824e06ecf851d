"""What korvane takes from the uuid module once, and the watcher on uuid's
dictionary that keeps the node state in step with later rebinding."""

import ctypes
import sys
import uuid

import pytest

import korvane
from conftest import HIGHEST_INIT_VERSION, run_python

SLOT_OFFSETS_ERROR = "korvane: unable to resolve required UUID int/is_safe slot offsets"
GETNODE_MISSING = "korvane: uuid.getnode is missing"


def node_state(hooks):
    state = hooks.state()
    return state["getnode_mode"], state["default_node_ready"], state["trusted_getnode"]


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


FIRST_LOAD = """
    import sys, uuid, korvane
    t = korvane._testing()
    {setup}
    t.load_references()
    s = t.state()
    {check}
"""


@pytest.mark.parametrize(
    "setup, check",
    [
        pytest.param(
            "",
            "assert s['generate_time_safe'] is uuid._generate_time_safe\n"
            "assert s['original_getnode'] is uuid.getnode\n"
            "assert (s['getnode_mode'], s['default_node_ready']) == (0, False)\n"
            f"assert s['max_uuid_version'] == {HIGHEST_INIT_VERSION}\n"
            "assert s['uuid_type'] is uuid.UUID",
            id="standard module",
        ),
        pytest.param(
            "uuid._generate_time_safe = None",
            "assert s['generate_time_safe'] is None",
            id="_generate_time_safe None",
        ),
        pytest.param(
            "del uuid._generate_time_safe",
            "assert s['generate_time_safe'] is None",
            id="_generate_time_safe absent",
        ),
        pytest.param(
            "def stand_in(): pass\nuuid._generate_time_safe = stand_in",
            "assert s['generate_time_safe'] is stand_in",
            id="_generate_time_safe rebound",
        ),
        # The highest version is the running Python's, whatever the module
        # holds; before 3.14 uuid.py has no uuid6 to delete.
        pytest.param(
            "if sys.version_info >= (3, 14):\n    del uuid.uuid6",
            f"assert s['max_uuid_version'] == {HIGHEST_INIT_VERSION}\n"
            "korvane.install()\n"
            "assert korvane.installed()\n"
            f"assert uuid.UUID(int=0, version={HIGHEST_INIT_VERSION}).version"
            f" == {HIGHEST_INIT_VERSION}",
            id="no uuid6",
        ),
    ],
)
def test_first_load_reads_the_module_as_it_is(setup, check):
    def indented(lines):
        return lines.replace("\n", "\n    ")

    run_python(FIRST_LOAD.format(setup=indented(setup), check=indented(check)))


def test_missing_getnode_fails_every_load_until_restored():
    run_python(
        """
        import uuid, korvane
        t = korvane._testing()
        saved = uuid.getnode
        del uuid.getnode
        for load in (korvane.install, t.load_references, korvane.install):
            try:
                load()
            except RuntimeError as error:
                assert str(error) == "%s", error
            else:
                raise AssertionError("loaded without uuid.getnode")
        assert not korvane.installed()
        assert not hasattr(uuid.uuid4, "korvane._original_vectorcall")

        uuid.getnode = saved
        korvane.install()
        s = t.state()
        assert korvane.installed()
        assert s["original_getnode"] is saved and s["getnode_mode"] == 0
        """
        % GETNODE_MISSING
    )


# Classes put in place of uuid.UUID before the first load. Only member
# descriptors of the class itself or of a base describe slots that its
# instances really have.
REFUSED_UUID_CLASSES = {
    "int is a property": """
        class Fake:
            __slots__ = ("is_safe",)
            int = property(lambda self: 0)
    """,
    "subclass shadows int with a property": """
        class Fake(uuid.UUID):
            int = property(lambda self: 0)
    """,
    "no is_safe": """
        class Fake:
            __slots__ = ("int",)
    """,
    "slots borrowed from an unrelated class": """
        class Other:
            __slots__ = ("int", "is_safe")
        class Fake:
            int = Other.int
            is_safe = Other.is_safe
    """,
    "UUID's own slots on an unrelated class": """
        class Fake:
            int = uuid.UUID.int
            is_safe = uuid.UUID.is_safe
    """,
    "both names on one slot": """
        class Fake:
            __slots__ = ("int",)
        Fake.is_safe = Fake.__dict__["int"]
    """,
    "not a class": """
        import types
        Fake = types.SimpleNamespace(int=uuid.UUID.int, is_safe=uuid.UUID.is_safe)
    """,
}


@pytest.mark.parametrize("fake", REFUSED_UUID_CLASSES.values(), ids=REFUSED_UUID_CLASSES.keys())
def test_uuid_class_without_usable_slots_is_refused(fake):
    run_python(
        """
        import textwrap, uuid, korvane
        t = korvane._testing()
        real = uuid.UUID
        exec(textwrap.dedent(%r))
        uuid.UUID = Fake
        try:
            korvane.install()
        except RuntimeError as error:
            assert str(error) == %r, error
        else:
            raise AssertionError("installed with an unusable UUID class")
        assert not korvane.installed()
        functions = [uuid.uuid1, uuid.uuid4, real.__init__, real.__str__, real.bytes.fget]
        assert not [f for f in functions if hasattr(f, "korvane._original_vectorcall")]

        uuid.UUID = real
        korvane.install()
        assert korvane.installed() and t.state()["uuid_type"] is real
        assert t.read_uuid_int(real(int=2**127)) == 2**127
        """
        % (fake, SLOT_OFFSETS_ERROR)
    )


@pytest.mark.parametrize(
    "fake",
    [
        "class Fake(uuid.UUID): pass",
        "class Fake(uuid.UUID): __slots__ = ('extra',)",
        "class Fake: __slots__ = ('is_safe', 'extra', 'int')",
    ],
    ids=["UUID subclass", "UUID subclass with more slots", "unrelated class with both slots"],
)
def test_slots_of_the_class_or_a_base_are_accepted(fake):
    run_python(
        """
        import uuid, korvane
        t = korvane._testing()
        %s
        uuid.UUID = Fake
        t.load_references()
        assert t.state()["uuid_type"] is Fake
        f = Fake.__new__(Fake)
        object.__setattr__(f, "is_safe", None)
        object.__setattr__(f, "int", 12345)
        assert t.read_uuid_int(f) == 12345
        """
        % fake
    )


@pytest.mark.parametrize(
    "damage, error",
    [
        ("sys.modules['uuid'] = None", "ImportError"),
        ("del uuid.UUID", "AttributeError"),
        ("del uuid.SafeUUID", "AttributeError"),
        ("uuid.SafeUUID = type('SafeUUID', (), {'safe': 0, 'unsafe': -1})", "AttributeError"),
        ("del uuid.RESERVED_MICROSOFT", "AttributeError"),
    ],
)
def test_failed_load_is_retried_from_the_start(damage, error):
    run_python(
        """
        import sys, uuid, korvane
        t = korvane._testing()
        saved = dict(uuid.__dict__)
        %s
        try:
            korvane.install()
        except %s:
            pass
        else:
            raise AssertionError("installed from a damaged uuid module")
        assert not korvane.installed()
        sys.modules["uuid"] = uuid
        uuid.__dict__.update(saved)
        korvane.install()
        assert korvane.installed()
        u = t.allocate_uuid(7)
        assert type(u) is uuid.UUID and u.is_safe is uuid.SafeUUID.unknown
        """
        % (damage, error)
    )


# --- the watcher -----------------------------------------------------------------


class Trusted:
    def __call__(self):
        return 0x0123456789AB


@pytest.fixture
def cached_node(hooks):
    """Node state as node resolution leaves it: getnode is the original, a
    node is cached, a replacement getnode is trusted. Returns the original."""
    original = hooks.state()["original_getnode"]
    uuid.getnode = lambda: 0
    uuid.getnode = original
    # as uuid.getnode() leaves it, so that setting None is a change too
    uuid._node = 0x0123456789AB
    trusted = Trusted()
    hooks.set_node_cache(0x0123456789AB, True, trusted)
    assert node_state(hooks) == (0, True, trusted)
    return original


def replace_getnode(original):
    uuid.getnode = lambda: 0x0123456789AB


def replace_with_equal_behaviour(original):
    def getnode():
        return original()

    uuid.getnode = getnode


def delete_getnode(original):
    del uuid.getnode


def restore_getnode(original):
    uuid.getnode = lambda: 0
    uuid.getnode = original


def restore_getnode_through_an_equal_key(original):
    uuid.getnode = lambda: 0
    uuid.__dict__["".join(["get", "node"])] = original


def replace_getnode_then_set_node(original):
    uuid.getnode = lambda: 0
    uuid._node = 0x0123456789AC


def set_node_to_a_number(original):
    uuid._node = 0x0123456789AC


def set_node_to_none(original):
    uuid._node = None


def delete_node(original):
    del uuid._node


def set_node_through_an_equal_key(original):
    uuid.__dict__["".join(["_", "node"])] = 5


def rebind_another_function(original):
    uuid.uuid4 = lambda: None


def add_an_attribute(original):
    uuid.korvane_test_attribute = 1


KEPT = "kept"


@pytest.mark.parametrize(
    "change, mode, ready, trusted",
    [
        (replace_getnode, 1, False, None),
        (replace_with_equal_behaviour, 1, False, None),
        (delete_getnode, 1, False, None),
        (restore_getnode, 0, False, None),
        (restore_getnode_through_an_equal_key, 0, False, None),
        (set_node_to_a_number, 0, False, KEPT),
        (set_node_to_none, 0, False, KEPT),
        (delete_node, 0, False, KEPT),
        (set_node_through_an_equal_key, 0, False, KEPT),
        (replace_getnode_then_set_node, 1, False, None),
        (rebind_another_function, 0, True, KEPT),
        (add_an_attribute, 0, True, KEPT),
    ],
    ids=lambda case: case.__name__ if callable(case) else repr(case),
)
def test_watcher_updates_node_state(hooks, cached_node, change, mode, ready, trusted):
    before = hooks.state()["trusted_getnode"]
    change(cached_node)
    assert node_state(hooks) == (mode, ready, before if trusted is KEPT else trusted)


def test_watcher_compares_keys_that_are_not_plain_strings():
    # A key that is not an exact str turns the dictionary's keys into the
    # general kind for good, so this runs away from the shared uuid module.
    run_python(
        """
        import uuid, korvane
        t = korvane._testing()
        t.load_references()

        class RaisingKey:
            def __hash__(self):
                return 0x5EED
            def __eq__(self, other):
                raise ZeroDivisionError("compared")

        class Name(str):
            pass

        t.set_node_cache(0x0123456789AB, True)
        key = RaisingKey()
        uuid.__dict__[key] = 1
        del uuid.__dict__[key]
        s = t.state()
        assert (s["getnode_mode"], s["default_node_ready"]) == (0, True), s

        uuid.__dict__[Name("getnode")] = lambda: 0
        s = t.state()
        assert (s["getnode_mode"], s["default_node_ready"]) == (1, False), s
        """
    )


def test_dropped_trusted_getnode_is_cleared_before_it_is_released(hooks, cached_node):
    seen = []

    class Finalised(Trusted):
        def __del__(self):
            seen.append(hooks.state()["trusted_getnode"])

    hooks.set_node_cache(0x0123456789AB, True, Finalised())
    uuid.getnode = lambda: 0x0123456789AB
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


def test_watcher_outlives_uninstall(hooks, cached_node):
    korvane.install()
    korvane.uninstall()
    uuid.getnode = lambda: 0x0123456789AB
    assert hooks.state()["getnode_mode"] == 1
    korvane.install()
    assert hooks.state()["getnode_mode"] == 1
    uuid.getnode = cached_node
    assert hooks.state()["getnode_mode"] == 0


def test_clearing_the_module_dict_counts_as_replaced():
    run_python(
        """
        import uuid, korvane
        t = korvane._testing()
        korvane.install()
        saved = dict(uuid.__dict__)
        t.set_node_cache(0x0123456789AB, True, lambda: 0x0123456789AB)
        uuid.__dict__.clear()
        s = t.state()
        node_state = s["getnode_mode"], s["default_node_ready"], s["trusted_getnode"]
        assert node_state == (1, False, None), s
        uuid.__dict__.update(saved)
        uuid.getnode = lambda: 0
        uuid.getnode = saved["getnode"]
        assert t.state()["getnode_mode"] == 0
        """
    )


def test_generate_time_safe_follows_whole_dict_changes():
    # No per-key notification reaches the watcher here: a clear, then an update
    # of the empty dictionary that the interpreter makes as one clone.
    result = run_python(
        """
        import uuid, korvane
        t = korvane._testing()
        t.load_references()
        def stand_in(): pass
        uuid._generate_time_safe = stand_in
        saved = dict(uuid.__dict__)
        uuid.__dict__.clear()
        print("after clear():", t.state()["generate_time_safe"] is None)
        saved["_generate_time_safe"] = None
        uuid.__dict__.update(saved)
        assert uuid._generate_time_safe is None
        print("after update():", t.state()["generate_time_safe"] is None)
        """
    )
    assert result.stdout.splitlines() == ["after clear(): True", "after update(): True"]


def test_one_watcher_for_the_life_of_the_process():
    pytest.importorskip("_testcapi")
    run_python(
        """
        import importlib, uuid, korvane, _testcapi
        t = korvane._testing()
        t.load_references()
        watcher = t.state()["watcher_id"]
        assert watcher >= 0
        korvane.install(); korvane.uninstall(); korvane.install(); korvane.uninstall()
        t.load_references()
        importlib.reload(uuid)
        korvane.install(); korvane.uninstall()
        assert t.state()["watcher_id"] == watcher
        # reload rebinds getnode in the same, still watched, dictionary
        assert t.state()["getnode_mode"] == 1
        # watcher ids are handed out lowest first: a second korvane watcher would take this one
        assert _testcapi.add_dict_watcher(0) == watcher + 1
        """
    )
