"""Fails the allocations of a call, one at a time, and reports what became of
each: `python allocation_failure_driver.py FIRST STRIDE [CASE...]` prints a
JSON report of every case named (of all, with none named).

A child of the process prepares each case (values, korvane installed or not)
and then forks once per failure point, so that every point starts from the
same state as a fresh process would have it after that preparation. There,
_testcapi.set_nomemory(n, n + 1) fails the call's allocation n (counting from
0) alone. Points 0 to FIRST - 1 are all tried, then every STRIDE-th; the sweep
ends at the first point the call no longer reaches, which an allocation made
after it shows by failing instead.

A point is a problem when the call gives another answer than the standard
library's, leaves a row half patched, or leaves korvane in a state that
installed() does not describe once a second, unfailed call (each of install()
and uninstall() for those two) has finished the job; and when it raises
anything but MemoryError, or crashes, unless the standard library, its
allocations failed the same way, does so too: the interpreter loses some
errors of the Python code it runs, uuid.py's among them.
"""

import ctypes
import gc
import json
import os
import pickle
import sys
import traceback
import uuid

import _testcapi

import korvane
from support import PROPERTIES, STDLIB_HAS_V6_TO_V8, patched_functions
from test_module import property_types, row_functions, states


class Case:
    """prepare() runs before the sweep and gives (call, check): call() is what
    the points fail, check(result) raises AssertionError for a wrong answer.
    installed: whether korvane is installed when the call is made."""

    def __init__(self, prepare, *, installed=True, finishers=None):
        self.prepare = prepare
        self.installed = installed
        # The unfailed calls that must each finish the job from whatever state
        # a failed point left, and the state each must leave.
        self.finishers = finishers or []


def stdlib_answer(call):
    """call() as the standard library answers it, korvane uninstalled."""
    korvane.uninstall()
    try:
        return call()
    finally:
        korvane.install()


def same_as_stdlib(call):
    expected = stdlib_answer(call)

    def check(result):
        assert result == expected, f"{result!r}, the standard library gives {expected!r}"

    return call, check


def generated(call, version):
    def check(result):
        assert type(result) is uuid.UUID, f"{result!r} is no UUID"
        assert result.version == version and result.variant == uuid.RFC_4122, repr(result)

    return call, check


def lifecycle(call):
    def check(result):
        assert result is None, repr(result)

    return lambda: (call, check)


VALUE = uuid.UUID("12345678-9abc-4def-8123-456789abcdef")
OTHER = uuid.UUID("12345678-9abc-4def-8123-456789abcdee")
TEXT = "{12345678-9ABC-4DEF-8123-456789ABCDEF}"
RAW = VALUE.bytes


class Subclass(uuid.UUID):
    """Overrides nothing: korvane reads it by value."""


SUBCLASS_VALUE = Subclass(int=5)


def uuid1_of_korvane():
    # korvane builds the value itself only without the platform generator, and
    # asks getnode, which it does not trust: a stand-in that agrees with the
    # module's own node is taken to be cacheable.
    uuid._generate_time_safe = None
    real_getnode = uuid.getnode
    real_getnode()  # uuid.py's own search for the node, cached in uuid._node
    uuid.getnode = lambda: real_getnode()
    return generated(lambda: uuid.uuid1(), 1)


def uuid6_of_korvane():
    uuid.getnode()
    generator = uuid.uuid6 if korvane.installed() else korvane.uuid6
    return generated(lambda: generator(), 6)


INSTALLED = "installed"
UNINSTALLED = "uninstalled"

CASES = {
    "install, the first in the process": Case(
        lifecycle(korvane.install),
        installed=False,
        finishers=[("install", INSTALLED), ("uninstall", UNINSTALLED)],
    ),
    "install, after an uninstall": Case(
        lifecycle(korvane.install),
        installed=False,
        finishers=[("install", INSTALLED), ("uninstall", UNINSTALLED)],
    ),
    "uninstall": Case(
        lifecycle(korvane.uninstall),
        finishers=[("uninstall", UNINSTALLED), ("install", INSTALLED)],
    ),
    "uuid1()": Case(lambda: generated(lambda: uuid.uuid1(), 1)),
    "uuid1() built by korvane": Case(uuid1_of_korvane),
    "uuid1(node, clock_seq)": Case(lambda: generated(lambda: uuid.uuid1(0x1234, 5), 1)),
    "uuid3()": Case(lambda: same_as_stdlib(lambda: uuid.uuid3(uuid.NAMESPACE_DNS, "python.org"))),
    "uuid4()": Case(lambda: generated(lambda: uuid.uuid4(), 4)),
    "uuid5()": Case(lambda: same_as_stdlib(lambda: uuid.uuid5(uuid.NAMESPACE_URL, "python.org"))),
    **(
        {
            "uuid6()": Case(uuid6_of_korvane),
            "uuid7()": Case(lambda: generated(lambda: uuid.uuid7(), 7)),
            "uuid8()": Case(lambda: generated(lambda: uuid.uuid8(), 8)),
            "UUID._from_int()": Case(lambda: same_as_stdlib(lambda: uuid.UUID._from_int(5))),
        }
        if STDLIB_HAS_V6_TO_V8
        else {}
    ),
    "korvane.uuid7()": Case(lambda: generated(lambda: korvane.uuid7(), 7)),
    "UUID(bytes=)": Case(lambda: same_as_stdlib(lambda: uuid.UUID(bytes=RAW))),
    "UUID(fields=, version=)": Case(
        lambda: same_as_stdlib(lambda: uuid.UUID(fields=VALUE.fields, version=4))
    ),
    # The first call of korvane's own generators loads korvane's references.
    "korvane.uuid6(), no install before": Case(uuid6_of_korvane, installed=False),
    "UUID(str)": Case(lambda: same_as_stdlib(lambda: uuid.UUID(TEXT))),
    "UUID(bad str), handed on": Case(
        lambda: same_as_stdlib(lambda: outcome(uuid.UUID, "not a uuid"))
    ),
    "subclass(str)": Case(lambda: same_as_stdlib(lambda: Subclass(TEXT))),
    "str(subclass instance)": Case(lambda: same_as_stdlib(lambda: str(SUBCLASS_VALUE))),
    "str(u)": Case(lambda: same_as_stdlib(lambda: str(VALUE))),
    "repr(u)": Case(lambda: same_as_stdlib(lambda: repr(VALUE))),
    "u == v": Case(lambda: same_as_stdlib(lambda: (VALUE == OTHER, VALUE != OTHER))),
    "u < v": Case(lambda: same_as_stdlib(lambda: (VALUE < OTHER, VALUE >= OTHER))),
    "hash(u)": Case(lambda: same_as_stdlib(lambda: hash(VALUE))),
    "int(u)": Case(lambda: same_as_stdlib(lambda: int(VALUE))),
    "pickle round trip": Case(lambda: same_as_stdlib(lambda: pickle.loads(pickle.dumps(VALUE)))),
    "u.is_safe = x": Case(lambda: same_as_stdlib(lambda: outcome(setattr, VALUE, "is_safe", 1))),
    # One property a case: a list of them would fail in the interpreter's own
    # append, which a debug build of 3.14 asserts against.
    **{
        f"u.{name}": Case(lambda name=name: same_as_stdlib(lambda: getattr(VALUE, name)))
        for name in PROPERTIES
    },
}


def outcome(function, *args):
    """What function(*args) raises, as its type and message; a failed
    allocation, and an error lost (SystemError), are raised on for the sweep to
    judge."""
    try:
        function(*args)
    except (MemoryError, SystemError):
        raise
    except Exception as error:  # noqa: BLE001 - the error is the answer
        return type(error).__name__, str(error)
    return None


def lifecycle_problems(expected):
    """What disagrees with korvane being wholly `expected` (INSTALLED or
    UNINSTALLED): installed(), each row's entry point and saved original, the
    properties' types, the class's type slots and what carries korvane's mark."""
    installed = expected == INSTALLED
    problems = []
    if korvane.installed() is not installed:
        problems.append(f"installed() is {korvane.installed()}")
    functions = row_functions()
    want = "patched" if installed else "original"
    wrong = {name: state for name, state in states(functions).items() if state != want}
    if wrong:
        problems.append(f"rows not {want}: {wrong}")
    routed = sorted(name for name, kind in property_types().items() if kind is not property)
    if routed != (sorted(PROPERTIES) if installed else []):
        problems.append(f"routed properties: {routed}")
    slots = korvane._testing().native_type_slots(uuid.UUID)
    if bool(slots) is not installed:
        problems.append(f"native type slots: {slots}")
    marked = {id(f) for f in patched_functions()}
    if marked != ({id(f) for f in functions.values()} if installed else set()):
        problems.append("the functions marked as patched are not the rows'")
    if installed:
        # The type of a routed property lets the property's own docstring through.
        if "__doc__" in vars(type(vars(uuid.UUID)["bytes"])):
            problems.append("the routed property type has a __doc__ of its own")
        if (hooks := fork_hooks_run()) != 1:
            problems.append(f"reseed_rng ran {hooks} times in a child of fork")
    return problems


def fork_hooks_run():
    """How often korvane's fork hook runs in a child: with the random source
    failing, each run is reported as unraisable there."""
    korvane._testing().os_random_fault(5)
    try:
        reports = []
        previous, sys.unraisablehook = sys.unraisablehook, reports.append
        try:
            return in_child(
                lambda: sum(
                    "reseed_rng" in f"{report.object!r} {report.err_msg}" for report in reports
                )
            )
        finally:
            sys.unraisablehook = previous
    finally:
        korvane._testing().os_random_fault(0)


def midway_problems():
    """What no state after a failure may show, whatever installed() says: a
    row that is neither patched nor original, or a property routed to a getter
    that is not patched."""
    functions = row_functions()
    row_states = states(functions)
    problems = [f"{name}: {state}" for name, state in row_states.items()
                if state not in ("patched", "original")]  # fmt: skip
    for name, kind in property_types().items():
        if kind is not property and row_states[f"UUID.{name}"] != "patched":
            problems.append(f"property {name} routed to an unpatched getter")
    return problems


def in_child(work):
    """work() run in a forked child: its JSON-able answer, or what ended the
    child."""
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            answer = work()
        except BaseException:  # noqa: BLE001 - reported to the parent
            answer = {"problems": [traceback.format_exc()]}
        with os.fdopen(write_end, "w") as report:
            json.dump(answer, report)
        if os.environ.get("KORVANE_COVERAGE"):
            # The C library's exit() writes the coverage counts of what the
            # child ran; os._exit() would drop them.
            ctypes.CDLL(None).exit(0)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as report:
        text = report.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return {"crashed": True, "problems": [f"crashed with signal {os.WTERMSIG(status)}"]}
    if not text:
        return {"problems": [f"exited {os.waitstatus_to_exitcode(status)} without a report"]}
    return json.loads(text)


def fail_allocation(point, call):
    """call() with allocation `point` failed: (raised, result, reached), where
    reached says whether the call got as far as that allocation."""
    raised = result = None
    _testcapi.set_nomemory(point, point + 1)
    try:
        result = call()
    except BaseException as error:  # noqa: BLE001 - judged by the caller
        raised = error
    # Allocations made after the call meet the failure only if the call never
    # reached it, and point + 1 of them meet it wherever the call stopped. A
    # buffer of this size is never on a free list.
    reached = True
    try:
        for _ in range(point + 1):
            bytearray(4096)
    except MemoryError:
        reached = False
    _testcapi.remove_mem_hooks()
    return raised, result, reached


def run_point(case, call, check, point):
    raised, result, reached = fail_allocation(point, call)
    problems = []
    if raised is None:
        try:
            check(result)
        except AssertionError as wrong:
            problems.append(f"wrong answer: {wrong}")
    problems += midway_problems()
    if not case.finishers:
        problems += lifecycle_problems(INSTALLED if case.installed else UNINSTALLED)
        # The same call again, unfailed, gives the standard library's answer.
        try:
            check(call())
        except Exception:  # noqa: BLE001 - reported
            problems.append("unfailed call afterwards: " + traceback.format_exc())
    for index, (finisher, expected) in enumerate(case.finishers):

        def finish(finisher=finisher, expected=expected):
            getattr(korvane, finisher)()
            return {"problems": [f"after {finisher}(): {p}" for p in lifecycle_problems(expected)]}

        # Each from the state the point left: all but the last in a child.
        last = index == len(case.finishers) - 1
        problems += (finish() if last else in_child(finish))["problems"]
    return {
        "reached": reached,
        "raised": type(raised).__name__ if raised is not None else None,
        "error": "".join(traceback.format_exception_only(raised)).strip() if raised else None,
        "problems": problems,
    }


def errors_of_stdlib(call):
    """The errors but MemoryError that call() raises with korvane uninstalled
    and each of its allocations failed in turn, by name."""
    korvane.uninstall()
    raised = set()
    for point in range(100_000):

        def work(point=point):
            error, _, reached = fail_allocation(point, call)
            name = type(error).__name__ if error is not None else None
            return {"error": name, "reached": reached}

        answer = in_child(work)
        if not answer.get("reached", True):
            break
        raised.add(CRASH if answer.get("crashed") else answer.get("error") or "")
    return sorted(raised - {"", "MemoryError"})


CRASH = "a crash"


def prepare(name):
    case = CASES[name]
    if name == "install, after an uninstall":
        korvane.install()
        korvane.uninstall()
    if case.installed:
        korvane.install()
    call, check = case.prepare()
    # The same state at each point: nothing collected at a moment of its own.
    gc.collect()
    gc.disable()
    return case, call, check


def sweep(name, first, stride):
    case, call, check = prepare(name)
    points = []
    point = 0
    # A call that seems never to run out of allocations is reported as it is.
    while point < 100_000:
        report = in_child(lambda: run_point(case, call, check, point))
        report["point"] = point
        points.append(report)
        if not report.get("reached", True):
            break
        point = point + 1 if point + 1 < first else point + stride
    # An error that the interpreter loses while uuid.py runs is lost the same
    # way when korvane hands the call on: what the standard library raises, or
    # a crash where it crashes, is its own.
    unusual = [
        report
        for report in points
        if report.get("crashed") or report.get("raised") not in (None, "MemoryError")
    ]
    if unusual:
        allowed = [] if case.finishers else in_child(lambda: errors_of_stdlib(call))
        for report in unusual:
            if report.get("crashed"):
                if CRASH in allowed:
                    report.update(as_stdlib=True, problems=[])
            elif report["raised"] in allowed:
                report["as_stdlib"] = True
            else:
                report["problems"].insert(0, f"raised {report['error']}")
    return points


def main():
    first, stride, *names = sys.argv[1:]
    # Each case prepared in a child of its own, from the state of the import.
    reports = {
        name: in_child(lambda name=name: sweep(name, int(first), int(stride)))
        for name in names or CASES
    }
    json.dump(reports, sys.stdout)


if __name__ == "__main__":
    main()
