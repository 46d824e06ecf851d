"""What the tests share besides fixtures: the running version's rules, the
native-path probe, values, tables and helpers. Test files import it as a plain
module, as pytest advises, instead of reaching into conftest.py, which keeps
the fixtures and hooks alone. tests/test_pure.py imports it without
conftest.py, on interpreters the native module refuses, and fuzz/harness.py
under libFuzzer: nothing here needs the native module until it is called."""

import ctypes
import functools
import operator
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import threading
import types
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


def run_interleaved(target, count):
    """Runs target(0) to target(count - 1), each in a thread of its own, with
    the interpreter handing its lock from one to the next every microsecond so
    that their calls interleave finely; returns once all have ended."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=target, args=(n,)) for n in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)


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


def without_time_safe(monkeypatch):
    """uuid1() without the platform generator, so that korvane builds it: the
    no_time_safe fixture, for a setup step that runs inside a test."""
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


class Sub(uuid.UUID):
    """A subclass that changes nothing, which korvane serves natively too."""


TEXT = "12345678-1234-5678-1234-567812345678"

# UUID's properties, in the order uuid.py defines them: the same on every
# version, so that one gone missing fails.
PROPERTIES = [
    "bytes", "bytes_le", "fields", "time_low", "time_mid", "time_hi_version",
    "clock_seq_hi_variant", "clock_seq_low", "time", "clock_seq", "node", "hex", "urn",
    "variant", "version",
]  # fmt: skip


# --- korvane's entry points, as the interpreter sees them ----------------------

# The attribute in which a patched function keeps the interpreter's entry: a
# capsule of the same name.
ORIGINAL = "korvane._original_vectorcall"


@functools.lru_cache(maxsize=None)
def _pythonapi():
    """The interpreter's own reading of an entry point and of a capsule, so that
    the tests see exactly what korvane writes and reads; made at first use, as
    an interpreter without the native module may have no ctypes.pythonapi."""
    api = ctypes.pythonapi
    return types.SimpleNamespace(
        vectorcall_function=ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(
            ("PyVectorcall_Function", api)
        ),
        capsule_name=ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(
            ("PyCapsule_GetName", api)
        ),
        capsule_pointer=ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
            ("PyCapsule_GetPointer", api)
        ),
    )


def entry_point(callable_object):
    """The address of the object's vectorcall entry, 0 when it has none."""
    return _pythonapi().vectorcall_function(callable_object) or 0


def _python_function():
    pass


@functools.lru_cache(maxsize=None)
def _python_entry():
    """The entry point of every function the interpreter runs as Python code."""
    return entry_point(_python_function)


@functools.lru_cache(maxsize=None)
def _korvane_code():
    """The address ranges of korvane's native code in this process."""
    path = os.path.realpath(korvane.__file__)
    ranges = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and fields[5] == path and "x" in fields[1]:
                start, end = (int(bound, 16) for bound in fields[0].split("-"))
                ranges.append(range(start, end))
    assert ranges, f"no executable mapping of {path}"
    return ranges


def _saved_entry(function):
    """(capsule name, saved pointer) of a patched function."""
    capsule = function.__dict__[ORIGINAL]
    api = _pythonapi()
    return api.capsule_name(capsule).decode(), api.capsule_pointer(capsule, ORIGINAL.encode())


def entry_state(function):
    """'original': calls run the interpreter's entry and nothing is saved;
    'patched': calls run korvane's code and the interpreter's entry is saved.
    Anything else is described as it is found."""
    if not isinstance(function, types.FunctionType):
        return f"not a function: {function!r}"
    entry = entry_point(function)
    saved = function.__dict__.get(ORIGINAL)
    if entry == _python_entry() and saved is None:
        return "original"
    if (
        saved is not None
        and any(entry in code for code in _korvane_code())
        and _saved_entry(function) == (ORIGINAL, _python_entry())
    ):
        return "patched"
    return f"inconsistent: entry {entry:#x}, saved {saved!r}"


def patched_functions():
    """The functions of uuid and UUID that hold a saved entry: what a partial
    install left patched."""
    found = [getattr(uuid, name, None) for name in dir(uuid)]
    for value in uuid.UUID.__dict__.values():
        found.append(getattr(value, "fget", value))
        found.append(getattr(value, "__func__", None))
    return [f for f in found if ORIGINAL in getattr(f, "__dict__", {})]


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


