"""The korvane module itself: install(), uninstall(), installed(), the rows they
walk, partial installs and the after-fork hook."""

import inspect
import os
import textwrap
import types
import uuid

import pytest

import korvane
from support import (
    ORIGINAL,
    PROPERTIES,
    entry_state,
    if_stdlib_v6_to_v8,
    needs_hooks,
    run_python,
    stdlib_v6_to_v8,
)


METHODS = [
    "__init__", "__getstate__", "__setstate__", "__eq__", "__lt__", "__gt__", "__le__",
    "__ge__", "__hash__", "__int__", "__repr__", "__setattr__", "__str__",
]  # fmt: skip

# Every row install() walks, in its order: the module functions, the methods,
# _from_int, the property getters, each as uuid.py defines them. The rows of
# uuid.uuid6/7/8 and UUID._from_int exist where uuid.py has them.
ROWS = [
    *[(name, "module") for name in ["uuid1", "uuid3", "uuid4", "uuid5"]],
    *[(name, "module") for name in if_stdlib_v6_to_v8(["uuid6", "uuid7", "uuid8"])],
    *[(f"UUID.{name}", "method") for name in METHODS],
    *[(f"UUID.{name}", "classmethod") for name in if_stdlib_v6_to_v8(["_from_int"])],
    *[(f"UUID.{name}", "getter") for name in PROPERTIES],
]
MODULE_FUNCTIONS = [name for name, reach in ROWS if reach == "module"]
ROW_NAMES = [name for name, _ in ROWS]


def row_function(name, reach):
    """The function a row names in the live uuid module, or None."""
    if reach == "module":
        return getattr(uuid, name, None)
    found = getattr(uuid.UUID, name.removeprefix("UUID."), None)
    if reach == "classmethod":
        return getattr(found, "__func__", None)
    if reach == "getter":
        return getattr(found, "fget", None)
    return found


def row_functions():
    return {name: row_function(name, reach) for name, reach in ROWS}


def states(functions):
    return {name: entry_state(function) for name, function in functions.items()}


def all_in(state, functions):
    return {name: state for name in functions}


def reachable_functions():
    """Every Python function the uuid module and UUID class hold, however held."""
    found = set()
    for value in [*vars(uuid).values(), *vars(uuid.UUID).values()]:
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if isinstance(value, property):
            found.update(f for f in (value.fget, value.fset, value.fdel) if f is not None)
        elif isinstance(value, types.FunctionType):
            found.add(value)
    return found


# Lets a fresh interpreter use the row helpers above.
IMPORT_ROW_HELPERS = f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_module import all_in, row_functions, states
"""


def test_module_surface():
    assert korvane.__name__ == "korvane" and korvane.NATIVE and korvane.NATIVE_REASON is None
    assert korvane.__doc__ == "Vectorcall patches for stdlib uuid."
    docs = {
        "install": "Install uuid vectorcall patches.",
        "uninstall": "Uninstall uuid vectorcall patches.",
        "installed": "Return whether uuid vectorcall patches are installed.",
        "uuid6": "Generate a version 6 UUID.",
        "uuid7": "Generate a version 7 UUID.",
        "uuid8": "Generate a version 8 UUID.",
    }
    assert {name: getattr(korvane, name).__doc__ for name in docs} == docs
    assert "reseed" in korvane.reseed_rng.__doc__.lower()
    signatures = {
        "install": "()",
        "uninstall": "()",
        "installed": "()",
        "uuid6": "(node=None, clock_seq=None)",
        "uuid7": "()",
        "uuid8": "(a=None, b=None, c=None)",
        "reseed_rng": "()",
    }
    assert {name: str(inspect.signature(getattr(korvane, name))) for name in signatures} == (
        signatures
    )


@pytest.mark.parametrize("name", ["install", "uninstall", "installed", "reseed_rng"])
def test_functions_take_no_arguments(name):
    with pytest.raises(TypeError, match="takes no arguments"):
        getattr(korvane, name)(1)
    with pytest.raises(TypeError):
        getattr(korvane, name)(flag=True)
    assert korvane.installed() is False


def test_importing_patches_nothing():
    # What the first import does: a process that has not imported korvane.
    run_python(
        "import uuid, korvane\n"
        + IMPORT_ROW_HELPERS
        + """
assert korvane.installed() is False
functions = row_functions()
assert states(functions) == all_in("original", functions), states(functions)
"""
    )


def test_lifecycle_returns_none_and_installed_tells_the_state_with_bool_singletons():
    assert korvane.installed() is False
    assert korvane.install() is None
    assert korvane.installed() is True
    assert korvane.install() is None
    assert korvane.installed() is True
    assert korvane.uninstall() is None
    assert korvane.installed() is False
    assert korvane.uninstall() is None
    assert korvane.installed() is False


def property_types():
    return {name: type(vars(uuid.UUID)[name]) for name in PROPERTIES}


def test_install_patches_exactly_the_rows_and_uninstall_restores_them_every_time():
    functions = row_functions()
    assert None not in functions.values(), "this uuid module lacks an optional row"
    for _ in range(3):
        korvane.install()
        assert states(functions) == all_in("patched", functions)
        assert {f for f in reachable_functions() if ORIGINAL in f.__dict__} == set(
            functions.values()
        )
        korvane.uninstall()
        assert states(functions) == all_in("original", functions)
        assert property_types() == all_in(property, PROPERTIES)


def test_second_install_leaves_every_patched_function_as_it_is():
    functions = row_functions()
    korvane.install()
    first = {name: dict(f.__dict__) for name, f in functions.items()}
    korvane.install()
    # The same capsule object: the first saved entry stays, none is added.
    assert {name: dict(f.__dict__) for name, f in functions.items()} == first
    assert states(functions) == all_in("patched", functions)


def test_uninstall_without_install_changes_nothing():
    functions = row_functions()
    dictionaries = {name: dict(f.__dict__) for name, f in functions.items()}
    assert korvane.uninstall() is None
    assert {name: dict(f.__dict__) for name, f in functions.items()} == dictionaries
    assert states(functions) == all_in("original", functions)


@pytest.mark.parametrize(
    "steps",
    [["install"], ["install", "install"], ["install", "uninstall"], ["uninstall"]],
    ids="-".join,
)
def test_every_lifecycle_call_drops_the_cached_getrandbits(hooks, steps):
    for step in steps:
        assert hooks.random_getrandbits() is not None
        assert hooks.state()["random_getrandbits"] is not None
        getattr(korvane, step)()
        assert hooks.state()["random_getrandbits"] is None


@stdlib_v6_to_v8
def test_optional_rows_may_be_missing():
    functions = row_functions()
    optional = ["uuid6", "uuid7", "uuid8"]
    for name in optional:
        delattr(uuid, name)
    del uuid.UUID._from_int
    absent = {name: functions.pop(name) for name in [*optional, "UUID._from_int"]}

    assert korvane.install() is None
    assert korvane.installed() is True
    assert states(functions) == all_in("patched", functions)
    assert states(absent) == all_in("original", absent)
    korvane.uninstall()
    assert states(functions) == all_in("original", functions)


DELETED = object()

# A required row that cannot be patched: (row, what its attribute becomes, error
# and message of the failed install()).
BROKEN_ROWS = {
    "uuid3 deleted": ("uuid3", DELETED, AttributeError, "module 'uuid' has no attribute 'uuid3'"),
    "__hash__ deleted, object's slot wrapper found": (
        "UUID.__hash__",
        DELETED,
        RuntimeError,
        "korvane: function has no vectorcall slot",
    ),
    "first property deleted": (
        "UUID.bytes",
        DELETED,
        AttributeError,
        "type object 'UUID' has no attribute 'bytes'",
    ),
    "urn deleted": (
        "UUID.urn",
        DELETED,
        AttributeError,
        "type object 'UUID' has no attribute 'urn'",
    ),
    "urn not a property": (
        "UUID.urn",
        "urn",
        AttributeError,
        "'str' object has no attribute 'fget'",
    ),
    "urn without getter": (
        "UUID.urn",
        property(),
        RuntimeError,
        "korvane: function has no vectorcall slot",
    ),
}


@pytest.mark.parametrize("finisher", ["install", "uninstall"])
@pytest.mark.parametrize("row, replacement, error, message", BROKEN_ROWS.values(), ids=BROKEN_ROWS)
def test_broken_required_row_leaves_a_partial_install_that_either_call_finishes(
    row, replacement, error, message, finisher
):
    functions = row_functions()
    position = ROW_NAMES.index(row)
    before = {name: functions[name] for name in ROW_NAMES[:position]}
    after = {name: functions[name] for name in ROW_NAMES[position:]}
    owner = uuid if row in MODULE_FUNCTIONS else uuid.UUID
    attribute = row.removeprefix("UUID.")
    intact = vars(owner)[attribute]
    if replacement is DELETED:
        delattr(owner, attribute)
    else:
        setattr(owner, attribute, replacement)

    with pytest.raises(error) as failed:
        korvane.install()
    assert str(failed.value) == message
    assert korvane.installed() is False
    assert states(before) == all_in("patched", before)
    assert states(after) == all_in("original", after)

    # install() needs the row back; uninstall() restores what it still finds.
    if finisher == "install":
        setattr(owner, attribute, intact)
    assert getattr(korvane, finisher)() is None
    setattr(owner, attribute, intact)
    assert korvane.installed() is (finisher == "install")
    assert states(functions) == all_in(
        "patched" if finisher == "install" else "original", functions
    )
    korvane.uninstall()
    assert states(functions) == all_in("original", functions)
    assert property_types() == all_in(property, PROPERTIES)


class NoSlots:
    pass


class Other:
    __slots__ = ("int", "is_safe")


class BorrowedSlots:
    int = Other.int
    is_safe = Other.is_safe


SLOT_OFFSETS_ERROR = "korvane: unable to resolve required UUID int/is_safe slot offsets"

# The first install() loads korvane's references to the uuid module; each of
# these breaks that load: (damage, message).
BROKEN_BEFORE_FIRST_INSTALL = {
    "uuid.getnode deleted": (
        lambda m: m.delattr(uuid, "getnode"),
        "korvane: uuid.getnode is missing",
    ),
    "UUID without slots": (lambda m: m.setattr(uuid, "UUID", NoSlots), SLOT_OFFSETS_ERROR),
    # Offsets into another class's instances would be wrong for UUID's.
    "UUID borrowing another class's slots": (
        lambda m: m.setattr(uuid, "UUID", BorrowedSlots),
        SLOT_OFFSETS_ERROR,
    ),
}


@pytest.mark.parametrize(
    "damage, message", BROKEN_BEFORE_FIRST_INSTALL.values(), ids=BROKEN_BEFORE_FIRST_INSTALL
)
def test_first_install_fails_cleanly_when_references_cannot_load(
    fresh_load, monkeypatch, damage, message
):
    functions = row_functions()
    damage(monkeypatch)
    with pytest.raises(RuntimeError) as raised:
        korvane.install()
    assert str(raised.value) == message
    assert korvane.installed() is False
    assert states(functions) == all_in("original", functions)

    monkeypatch.undo()
    korvane.install()
    assert states(functions) == all_in("patched", functions)
    korvane.uninstall()
    assert states(functions) == all_in("original", functions)


RECORD_REGISTRATIONS = """
import os, korvane, uuid
real_register_at_fork = os.register_at_fork
registrations = []

def recording_register_at_fork(**hooks):
    registrations.append(hooks)
    return real_register_at_fork(**hooks)

os.register_at_fork = recording_register_at_fork
ORIGINAL = "korvane._original_vectorcall"
"""

FORK_HOOK_LIFECYCLES = {
    "registered once in a process": """
        for step in ["install", "uninstall", "install", "uninstall", "install"]:
            getattr(korvane, step)()
        assert registrations == [{"after_in_child": korvane.reseed_rng}], registrations
    """,
    "registration retried after it failed": """
        def failing_register_at_fork(**hooks):
            registrations.append(hooks)
            raise OSError("no fork hooks today")

        os.register_at_fork = failing_register_at_fork
        try:
            korvane.install()
        except OSError as error:
            assert str(error) == "no fork hooks today"
        else:
            raise AssertionError("install() ignored the failed registration")
        assert korvane.installed() is False
        assert ORIGINAL not in uuid.uuid1.__dict__
        os.register_at_fork = recording_register_at_fork
        korvane.install()
        korvane.uninstall()
        korvane.install()
        assert korvane.installed() is True
        assert ORIGINAL in uuid.uuid1.__dict__
        assert registrations == [{"after_in_child": korvane.reseed_rng}] * 2, registrations
    """,
    "no register_at_fork at first install": """
        del os.register_at_fork
        korvane.install()
        assert korvane.installed() is True
        os.register_at_fork = recording_register_at_fork
        korvane.uninstall()
        korvane.install()
        assert registrations == [], registrations
    """,
}


@pytest.mark.parametrize("lifecycle", FORK_HOOK_LIFECYCLES.values(), ids=FORK_HOOK_LIFECYCLES)
def test_fork_hook_registration(lifecycle):
    # A hook given to os.register_at_fork cannot be taken back: a fresh interpreter.
    run_python(RECORD_REGISTRATIONS + textwrap.dedent(lifecycle))


@needs_hooks
@pytest.mark.parametrize("install", [True, False], ids=["installed", "never installed"])
def test_forked_child_runs_reseed_rng(hooks, install):
    # With the operating system's random source failing, a reseed in the child
    # shows itself as an OSError reported by the interpreter's fork hook runner.
    # Without install() there is no hook, so nothing is reported. It forks, and
    # needs a process that registered the hook or never did: a fresh interpreter.
    result = run_python(
        f"""
        import os, sys, korvane
        if {install}:
            korvane.install()
            korvane.uninstall()  # the hook stays registered
        reports = []
        # The hook that failed is named in the message from 3.14, and is the
        # report's object before.
        sys.unraisablehook = lambda report: reports.append(
            f"{{type(report.exc_value).__name__}}: {{report.exc_value}}; {{report.err_msg}}"
            f" {{report.object!r}}"
        )
        korvane._testing().os_random_fault(5)
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            os.write(write_end, "\\n".join(reports).encode())
            os._exit(0)
        os.close(write_end)
        print(os.read(read_end, 65536).decode())
        os.waitpid(child, 0)
        """
    )
    reports = result.stdout.strip().splitlines()
    if install:
        assert len(reports) == 1, reports
        assert reports[0].startswith("OSError: Input/output error (os error 5); ")
        assert "reseed_rng" in reports[0]
    else:
        assert reports == []


@needs_hooks
def test_a_class_out_of_version_tags_is_still_served_without_the_caches():
    # A process that installs and uninstalls often enough runs UUID out of the
    # version tags the interpreter grants a class (about a thousand, 3.13 on);
    # the caches keyed by them never hit again, and every call is still
    # settled: natively while installed, by uuid.py after uninstall(). The tags
    # spent are gone for good: a fresh interpreter.
    pytest.importorskip("_testcapi")
    result = run_python(f"""
        import sys, uuid, korvane, _testcapi
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from support import NativeProbe
        spent = 0
        while _testcapi.type_assign_version(uuid.UUID) and spent < 5_000:
            korvane.install()
            korvane.uninstall()
            spent += 1
        if _testcapi.type_assign_version(uuid.UUID):
            print("no limit")
            sys.exit(0)

        class Tagged(uuid.UUID):
            pass

        text = "12345678-1234-5678-1234-567812345678"
        korvane.install()
        hits = korvane._testing().cache_counts()
        with NativeProbe() as probe:
            for _ in range(3):
                assert probe.native(lambda: uuid.UUID(text)).hex == text.replace("-", "")
                assert probe.native(lambda: (str(Tagged(text)), Tagged(text).hex)) == (
                    text, text.replace("-", ""))
        counts = korvane._testing().cache_counts()
        assert counts["class_call_hits"] == hits["class_call_hits"], counts
        assert counts["subclass_answer_hits"] == hits["subclass_answer_hits"], counts
        korvane.uninstall()
        with NativeProbe() as probe:
            assert probe.handed_on(lambda: str(uuid.UUID(text))) == text
    """)
    if result.stdout.strip() == "no limit":
        pytest.skip("this interpreter grants a class version tags without limit")
