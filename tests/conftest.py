"""The fixtures and hooks: the native-path probe, a clean uuid module for
every test, korvane installed or not, its test hooks and a load forgotten by
them, and what a test needs built or started. What the tests share besides
is in support.py."""

import uuid

import pytest

import korvane
from support import NativeProbe, patched_functions, without_time_safe


@pytest.fixture
def probe():
    with NativeProbe() as native_probe:
        yield native_probe


@pytest.fixture
def no_time_safe(monkeypatch):
    """uuid1() without the platform generator, so that korvane builds it."""
    without_time_safe(monkeypatch)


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
    if korvane.installed() or patched_functions():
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


@pytest.fixture
def hooks():
    """Internal state and helpers, present only in test builds of korvane."""
    if not hasattr(korvane, "_testing"):
        pytest.skip("korvane was built without test hooks")
    testing = korvane._testing()
    testing.load_references()
    return testing


@pytest.fixture
def fresh_load(hooks):
    """korvane uninstalled and nothing read from uuid yet, as a first import
    finds it, before the test and after it."""
    hooks.forget_load()
    yield hooks
    hooks.forget_load()


@pytest.fixture(params=["portable", "avx2", "neon"])
def text_routine(request, hooks):
    """The name of each kind of routine this processor runs: text is read and
    written by a portable routine and an AVX2 or NEON one, ChaCha20 computed
    by a portable one and an AVX2 one (its NEON kind is the portable routine)."""
    if request.param not in hooks.text_routines():
        pytest.skip(f"this processor does not run the {request.param} routine")
    return request.param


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
