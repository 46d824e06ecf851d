"""Shared fixtures: the native-path probe, a clean uuid module for every test,
and a fresh interpreter for what only a new process can show."""

import operator
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import uuid

import pytest

import korvane

# --- what the running Python's uuid.py decides ----------------------------------
# Each rule follows sys.version_info, never a look at the uuid module, so that
# something missing where the version has it fails instead of being left out.

# uuid.uuid6(), uuid7(), uuid8() and UUID._from_int came with 3.14; korvane's
# own uuid6(), uuid7() and uuid8() exist on every version.
STDLIB_HAS_V6_TO_V8 = sys.version_info >= (3, 14)
# From 3.14, UUID.time reads versions 6 and 7 in their own layouts; before, it
# reads every value in the version 1 layout.
TIME_FOLLOWS_VERSION = sys.version_info >= (3, 14)
# The highest version UUID(version=) accepts: 1 to 5 before 3.14.
HIGHEST_INIT_VERSION = 8 if sys.version_info >= (3, 14) else 5

# For a test of uuid.uuid6/7/8 or UUID._from_int themselves.
stdlib_v6_to_v8 = pytest.mark.skipif(
    not STDLIB_HAS_V6_TO_V8, reason="uuid.uuid6/7/8 and UUID._from_int arrived in Python 3.14"
)


# int() of a UUID whose int slot holds an int subclass (bool among them):
# CPython deprecates that result, in words of its own from 3.15.
ignore_int_subclass_from_int = pytest.mark.filterwarnings(
    r"ignore:(__int__ returned non-int|.*__int__\(\) must return an int, not):DeprecationWarning"
)


def if_stdlib_v6_to_v8(rows):
    """rows (of a table, the ones that call uuid.uuid6/7/8 or UUID._from_int)
    where the standard library has them, else none of the same kind."""
    return rows if STDLIB_HAS_V6_TO_V8 else type(rows)()


def newest_generator(name):
    """uuid.uuid6/7/8 where the standard library has them, else korvane's own:
    for a test that needs values of that version, not that function."""
    return getattr(uuid if STDLIB_HAS_V6_TO_V8 else korvane, name)


PROBE_TOOL_ID = 4  # sys.monitoring's tool ids 0-5 are free for any use


class NativeProbe:
    """Tells whether a call ran any Python code of uuid.py.

    A PY_START event fires when a Python function starts; a call that korvane
    settles natively starts none of uuid.py's functions. No timing is involved.
    """

    def __init__(self):
        self.started = []
        self._file = uuid.__file__

    def _on_start(self, code, offset):
        if code.co_filename == self._file:
            self.started.append(code.co_qualname)
            return None
        return sys.monitoring.DISABLE

    def __enter__(self):
        mon = sys.monitoring
        mon.use_tool_id(PROBE_TOOL_ID, "korvane-probe")
        mon.register_callback(PROBE_TOOL_ID, mon.events.PY_START, self._on_start)
        mon.restart_events()
        return self

    def __exit__(self, *exc):
        mon = sys.monitoring
        mon.set_events(PROBE_TOOL_ID, 0)
        mon.register_callback(PROBE_TOOL_ID, mon.events.PY_START, None)
        mon.free_tool_id(PROBE_TOOL_ID)

    def python_calls(self, call):
        """Runs call() and returns (result, names of uuid.py functions it started)."""
        self.started = []
        sys.monitoring.set_events(PROBE_TOOL_ID, sys.monitoring.events.PY_START)
        try:
            result = call()
        finally:
            sys.monitoring.set_events(PROBE_TOOL_ID, 0)
        return result, list(self.started)

    def native(self, call):
        """Runs call(), asserts that no uuid.py code ran, returns its result."""
        result, started = self.python_calls(call)
        assert started == [], f"ran uuid.py code: {started}"
        return result

    def handed_on(self, call):
        """Runs call(), asserts that uuid.py code ran, returns its result."""
        result, started = self.python_calls(call)
        assert started, "expected the call to reach uuid.py"
        return result


@pytest.fixture
def probe():
    with NativeProbe() as native_probe:
        yield native_probe


def warm(call, times=2000):
    """Runs a call site often enough for the interpreter to specialise it."""
    for _ in range(times):
        call()
    return call


def _labelled(sites):
    """(label, site) for each site; a dict among them gives its sites by name,
    so that a failure says which one broke."""
    for index, site in enumerate(sites):
        if isinstance(site, dict):
            yield from site.items()
        else:
            yield f"site {index}", site


def _assert_native(probe, label, site):
    started = probe.python_calls(site)[1]
    assert started == [], f"{label} ran uuid.py code: {started}"


def _assert_handed_on(probe, label, site):
    assert probe.python_calls(site)[1], f"{label} did not reach uuid.py"


def assert_warm_sites_follow(probe, *sites):
    """Warms each call site before install(), then shows it settled natively
    while installed and back on uuid.py's code after uninstall(); then the same
    for the sites made hot again while installed. A site is a callable, or a
    dict of them by name."""
    labelled = list(_labelled(sites))
    for _, site in labelled:
        warm(site)
    korvane.install()
    for label, site in labelled:
        _assert_native(probe, label, site)
    korvane.uninstall()
    for label, site in labelled:
        _assert_handed_on(probe, label, site)
    assert_sites_warmed_while_installed_follow(probe, *sites)


def assert_sites_warmed_while_installed_follow(probe, *sites):
    """Warms each call site while installed, shows it settled natively, and
    back on uuid.py's code after uninstall(): what the interpreter specialised
    while korvane's entry points were in place must not outlive them."""
    labelled = list(_labelled(sites))
    korvane.install()
    try:
        for _, site in labelled:
            warm(site)
        for label, site in labelled:
            _assert_native(probe, label, site)
        # Monitoring may have taken the specialisations away: warm them again.
        for _, site in labelled:
            warm(site)
    finally:
        korvane.uninstall()
    for label, site in labelled:
        _assert_handed_on(probe, label, site)


def slots(u):
    """The class of an instance and what its two slots hold, read by the
    member descriptors: no uuid.py code runs."""
    return type(u), uuid.UUID.int.__get__(u), uuid.UUID.is_safe.__get__(u)


def canonical(u):
    """The 8-4-4-4-12 text of a value, from its int slot alone."""
    h = "%032x" % u.int
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def odd_instance(slot_value):
    """A UUID whose int slot holds whatever the test needs there."""
    u = uuid.UUID(int=1)
    object.__setattr__(u, "int", slot_value)
    return u


@pytest.fixture
def no_time_safe(monkeypatch):
    """uuid1() without the platform generator, so that korvane builds it."""
    without_time_safe(monkeypatch)


def without_time_safe(monkeypatch):
    """no_time_safe, for a setup step that runs inside a test."""
    monkeypatch.setattr(uuid, "_generate_time_safe", None)


class CountingGetnode:
    """A stand-in for uuid.getnode that counts how often it is asked."""

    def __init__(self, node):
        self.node = node
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return self.node


# For a fresh interpreter, where the probe is not at hand: getnode_calls(call)
# runs call() three times and gives the results and how often uuid.py's own
# getnode (the one bound when it is defined) ran meanwhile.
GETNODE_CALLS = """
def getnode_calls(call, code=uuid.getnode.__code__):
    calls = []
    sys.setprofile(lambda frame, event, _: event == "call" and frame.f_code is code
                   and calls.append(frame))
    try:
        results = [call() for _ in range(3)]
    finally:
        sys.setprofile(None)
    return results, len(calls)
"""


# What korvane's own generators say of a call they cannot settle, having no
# standard code to hand it on to.
OWN_REFUSALS = {
    "uuid6": "invalid uuid function arguments",
    "uuid7": "uuid7() takes no arguments",
    "uuid8": "invalid uuid function arguments",
}

# The six comparisons, by their operator.
COMPARISONS = {
    "==": operator.eq,
    "!=": operator.ne,
    "<": operator.lt,
    "<=": operator.le,
    ">": operator.gt,
    ">=": operator.ge,
}


# Subclasses that change nothing: korvane reads each by its value.
class Text(str):
    pass


class Blob(bytes):
    pass


class Number(int):
    pass


# Everything a test may rebind in the uuid module or on UUID; restored after
# every test so that one test's damage never leaks into the next.
def _snapshot():
    return dict(uuid.__dict__), dict(uuid.UUID.__dict__)


def _restore(snapshot):
    module_items, class_items = snapshot
    for name in set(uuid.__dict__) - set(module_items):
        delattr(uuid, name)
    for name, value in module_items.items():
        if uuid.__dict__.get(name, object()) is not value:
            setattr(uuid, name, value)
    for name in set(uuid.UUID.__dict__) - set(class_items):
        delattr(uuid.UUID, name)
    for name, value in class_items.items():
        if uuid.UUID.__dict__.get(name, object()) is not value:
            setattr(uuid.UUID, name, value)


@pytest.fixture(autouse=True)
def clean_uuid_module():
    """Leaves uuid as the test found it and korvane uninstalled, with no
    function left patched by a partial install."""
    snapshot = _snapshot()
    yield
    _restore(snapshot)
    # A full install/uninstall cycle only where a partial install left
    # something patched: each install may spend one of the class's version
    # tags, of which the interpreter grants a class a limited number.
    if korvane.installed() or _patched_functions():
        korvane.install()
    korvane.uninstall()


@pytest.fixture(scope="session", autouse=True)
def version_tags_left():
    """Fails the run, at the end of each test process, where UUID can no
    longer get a version tag. The interpreter grants a class about a thousand
    of them in a process (3.13 on), install() may spend one each time, and
    once they are gone korvane's caches keyed by the class's version never
    hit again: every later test of that process ran the uncached paths only.
    Several processes (pytest -n, pyproject.toml) and tests that ask for
    uuid.py's answers in one pass (stdlib_outcomes) keep each under budget."""
    yield
    try:
        import _testcapi
    except ImportError:  # an interpreter built without its test modules
        return
    if _testcapi.type_assign_version(uuid.UUID) and _testcapi.type_get_version(uuid.UUID):
        return
    installs = ""
    if hasattr(korvane, "_testing"):
        installs = f" after {korvane._testing().cache_counts()['installs']} install() calls"
    pytest.fail(
        f"uuid.UUID ran out of version tags in this test process{installs}: the tests that"
        " ran after that never hit korvane's caches keyed by the class's version; spread the"
        " suite over more processes or make fewer install() calls per test"
    )


def _patched_functions():
    found = [getattr(uuid, name, None) for name in dir(uuid)]
    for value in uuid.UUID.__dict__.values():
        found.append(getattr(value, "fget", value))
        found.append(getattr(value, "__func__", None))
    return [f for f in found if "korvane._original_vectorcall" in getattr(f, "__dict__", {})]


def generated_values():
    """Fresh values of every generator the running version has, uuid's and
    korvane's own, by name."""
    return {
        "uuid1()": uuid.uuid1(),
        "uuid3()": uuid.uuid3(uuid.NAMESPACE_DNS, "korvane.example"),
        "uuid4()": uuid.uuid4(),
        "uuid5()": uuid.uuid5(uuid.NAMESPACE_URL, "korvane.example"),
        **(
            {"uuid6()": uuid.uuid6(), "uuid7()": uuid.uuid7(), "uuid8()": uuid.uuid8()}
            if STDLIB_HAS_V6_TO_V8
            else {}
        ),
        "korvane.uuid6()": korvane.uuid6(),
        "korvane.uuid7()": korvane.uuid7(),
        "korvane.uuid8()": korvane.uuid8(),
    }


def client_values():
    """generated_values() and values of the constructors, the extremes among
    them, by name: what the client tests send through each library."""
    return generated_values() | {
        "UUID(braced upper str)": uuid.UUID("{00112233-4455-6677-8899-AABBCCDDEEFF}"),
        "UUID(bytes=)": uuid.UUID(bytes=bytes(range(16))),
        "UUID(int=0)": uuid.UUID(int=0),
        "UUID(int=max)": uuid.UUID(int=2**128 - 1),
        "UUID(int=2**127)": uuid.UUID(int=2**127),
        "UUID(int=2**127 - 1)": uuid.UUID(int=2**127 - 1),
    }


@pytest.fixture(params=["stdlib", "installed"])
def both_modes(request):
    """Runs a test once uninstalled and once with korvane installed."""
    if request.param == "installed":
        korvane.install()
    yield request.param
    korvane.uninstall()


@pytest.fixture
def installed():
    korvane.install()
    yield
    korvane.uninstall()


def run_python(code, *, check=True, env=None):
    """Runs code in a new interpreter with the same korvane build importable."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, **(env or {})},
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"exit {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        )
    return result


def outcome(call):
    """What call() gives: ("value", result) or ("raises", type, message)."""
    try:
        return ("value", call())
    except Exception as error:  # noqa: BLE001 - any error is part of the outcome
        return ("raises", type(error), str(error))


def stdlib_outcome(call):
    """outcome(call) with korvane uninstalled, then reinstalled if it was."""
    return stdlib_outcomes({None: call})[None]


def stdlib_outcomes(calls):
    """outcome() of each of calls (callables by name), all in one pass with
    korvane uninstalled, then reinstalled if it was. A test that compares many
    calls asks for them together: each install() may spend one of UUID's
    version tags, of which the interpreter grants a class about a thousand in
    a process, and a class out of them never hits korvane's caches."""
    was_installed = korvane.installed()
    korvane.uninstall()
    try:
        return {name: outcome(call) for name, call in calls.items()}
    finally:
        if was_installed:
            korvane.install()


# For tests that start an interpreter of their own and use the hooks there.
needs_hooks = pytest.mark.skipif(
    not hasattr(korvane, "_testing"),
    reason="korvane was built without test hooks (a release build, such as a wheel)",
)


@pytest.fixture
def hooks():
    """Internal state and helpers, present only in test builds of korvane."""
    if not hasattr(korvane, "_testing"):
        pytest.skip("korvane was built without test hooks")
    testing = korvane._testing()
    testing.load_references()
    return testing


@pytest.fixture(params=["portable", "avx2", "neon"])
def text_routine(request, hooks):
    """The name of each kind of routine this processor runs: text is read and
    written by a portable routine and an AVX2 or NEON one, ChaCha20 computed
    by a portable one and an AVX2 one (its NEON kind is the portable routine)."""
    if request.param not in hooks.text_routines():
        pytest.skip(f"this processor does not run the {request.param} routine")
    return request.param


def elf_sections(path):
    """An ELF64 file's bytes and its section headers, each as (name, type, flags,
    address, offset, size, link, info, alignment, entry size)."""
    data = pathlib.Path(path).read_bytes()
    (table,) = struct.unpack_from("<Q", data, 0x28)
    entry_size, count = struct.unpack_from("<HH", data, 0x3A)
    return data, [
        struct.unpack_from("<IIQQQQIIQQ", data, table + i * entry_size) for i in range(count)
    ]


def elf_string(data, table, at):
    start = table + at
    return data[start : data.index(b"\0", start)].decode()


@pytest.fixture(scope="session")
def foreign_extension():
    """The environment that hands tests/foreign_layout/foreign_uuid.c, built for
    this interpreter, to a fresh interpreter; skips where it cannot be had."""
    import foreign_types

    try:
        path = foreign_types.built_path()
    except foreign_types.Unavailable as reason:
        pytest.skip(str(reason))
    return {foreign_types.PREBUILT: str(path)}


@pytest.fixture(scope="session")
def foreign_extension_module(foreign_extension):
    """The same extension, loaded into this interpreter."""
    import foreign_types

    return foreign_types.extension()


@pytest.fixture(scope="session")
def postgres_server():
    """Connection arguments of a fresh PostgreSQL server (psycopg's names:
    host, the directory of its Unix socket, user and dbname), listening on
    no TCP address; skips where the server or psycopg, which waits for it, is
    missing."""
    pytest.importorskip("psycopg", reason="the throw-away server needs psycopg to wait for it")
    import throwaway_postgres

    bindir = throwaway_postgres.server_binaries()
    if bindir is None:
        pytest.skip("PostgreSQL server binaries (initdb, postgres) not found")
    try:
        with throwaway_postgres.running_server(bindir) as info:
            yield info
    except throwaway_postgres.NoServer as error:
        pytest.fail(str(error))
