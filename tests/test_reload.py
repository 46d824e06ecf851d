"""The uuid module run again (importlib.reload) or imported anew while korvane
is in use: korvane stays with the module and class it first took, and what
programs reach keeps behaving as the standard library does, also when only
uuid.UUID is rebound.

Reloads and imports run in fresh interpreters: neither can be undone."""

import textwrap
import uuid

import pytest

import korvane
from support import Sub, if_stdlib_v6_to_v8, outcome, run_python, stdlib_outcome

PRELUDE = """
import gc, importlib, pickle, sys, uuid, korvane

# uuid.py has uuid6, uuid7 and uuid8 from 3.14.
GENERATORS = ("uuid1", "uuid3", "uuid4", "uuid5") + (
    ("uuid6", "uuid7", "uuid8") if sys.version_info >= (3, 14) else ())
NODE = 0x0123456789AB

def patched(function):
    return hasattr(function, "korvane._original_vectorcall")

def held(module):
    # The generators as code that ran `from uuid import uuid4` holds them.
    return [getattr(module, name) for name in GENERATORS]

def call(function):
    if function.__name__ in ("uuid3", "uuid5"):
        return function(uuid.NAMESPACE_DNS, "python.org")
    return function()

def assert_like_stdlib(functions, *made_before):
    # The standard library's functions build instances of the class that
    # uuid.UUID names when they run, and pickle finds that class by name.
    for function in functions:
        u = call(function)
        assert type(u) is uuid.UUID, (function, type(u))
        assert pickle.loads(pickle.dumps(u)) == u
    # Its comparisons accept an instance of either class, in either order.
    for x in made_before:
        y = uuid.UUID(str(x))
        assert x == y and y == x and not x != y and not y != x
        assert x <= y and y >= x and not x < y and not y > x
        assert hash(x) == hash(y) and str(x) == str(y)
"""


def run(code):
    run_python(PRELUDE + textwrap.dedent(code))


def test_reload_while_installed():
    run(
        """
        korvane.install()
        before = held(uuid)
        Old = uuid.UUID
        made_before = uuid.uuid4()
        importlib.reload(uuid)
        assert uuid.UUID is not Old and korvane.installed()

        # The module ran again in the same dictionary: its functions and its
        # class are new objects that korvane never patched.
        assert not any(patched(f) for f in held(uuid)) and not patched(uuid.UUID.__str__)
        # The functions from before keep korvane's entry point; since
        # uuid.UUID is no longer korvane's class, they hand every call on.
        assert all(patched(f) for f in before)
        assert_like_stdlib(before + held(uuid), made_before)
        # The old class stays patched; korvane's own generators keep making it.
        assert patched(Old.__str__) and type(korvane.uuid7()) is Old

        # The watcher is still on that dictionary and follows what it holds.
        uuid.getnode = lambda: NODE
        assert korvane.uuid6().node == NODE and before[0](clock_seq=0).node == NODE
        if sys.version_info >= (3, 14):
            assert before[GENERATORS.index("uuid6")]().node == NODE

        korvane.uninstall()
        assert not korvane.installed() and not patched(Old.__str__)
        assert_like_stdlib(before + held(uuid), made_before)

        # install() patches the functions the module holds now; they hand on
        # too, while the class they build is not korvane's.
        korvane.install()
        assert all(patched(f) for f in held(uuid)) and not patched(uuid.UUID.__str__)
        assert_like_stdlib(before + held(uuid), made_before)
        # Putting korvane's class back under the name makes them its own again.
        uuid.UUID = Old
        assert all(type(call(f)) is Old for f in held(uuid))
        korvane.uninstall()
        """
    )


@pytest.mark.parametrize(
    "steps, takes_reloaded_class",
    [
        ("importlib.reload(uuid)", True),
        ("korvane.install(); korvane.uninstall(); importlib.reload(uuid)", False),
        ("korvane.uuid7(); importlib.reload(uuid)", False),
    ],
    ids=["before any use", "after an install", "after korvane.uuid7()"],
)
def test_install_after_a_reload(steps, takes_reloaded_class):
    # korvane takes the uuid module's objects at its first use, once for the
    # process: only a reload before that use gets the reloaded class patched.
    run(
        f"""
        Old = uuid.UUID
        {steps}
        korvane.install()
        assert all(patched(f) for f in held(uuid))
        assert patched(uuid.UUID.__str__) is {takes_reloaded_class}
        assert type(korvane.uuid7()) is (uuid.UUID if {takes_reloaded_class} else Old)
        assert_like_stdlib(held(uuid), Old(int=12345))
        korvane.uninstall()
        assert not any(patched(f) for f in held(uuid)) and not patched(uuid.UUID.__str__)
        """
    )


def test_uuid_imported_anew_while_installed():
    run(
        """
        korvane.install()
        first = uuid
        before = held(first)
        del sys.modules["uuid"]
        import uuid
        assert uuid is not first and korvane.installed()

        # The new module is the standard library's alone; the first one keeps
        # korvane, and its functions keep building its own class.
        assert not any(patched(f) for f in held(uuid)) and not patched(uuid.UUID.__str__)
        assert all(patched(f) for f in before) and patched(first.UUID.__str__)
        assert_like_stdlib(held(uuid))
        assert all(type(call(f)) is first.UUID for f in before)
        assert type(korvane.uuid7()) is first.UUID
        x = first.uuid4()
        assert x != uuid.UUID(str(x)) and uuid.UUID(str(x)) != x  # as between any two classes

        # The watcher stays on the first module's dictionary.
        uuid.getnode = lambda: 1
        first.getnode = lambda: NODE
        assert korvane.uuid6().node == NODE

        korvane.uninstall()
        assert not any(patched(f) for f in before) and not patched(first.UUID.__str__)
        korvane.install()
        assert all(patched(f) for f in before) and not any(patched(f) for f in held(uuid))
        korvane.uninstall()
        """
    )


def test_a_failed_first_load_leaves_no_watcher_that_matters():
    if not hasattr(korvane, "_testing"):
        pytest.skip("korvane was built without test hooks")
    # The first load arms the watcher on the dictionary of the module it finds,
    # then fails; the load that succeeds later uses another module.
    run(
        """
        t = korvane._testing()
        first = uuid
        first.UUID = type("UUID", (), {})
        try:
            korvane.install()
        except RuntimeError:
            pass
        else:
            raise AssertionError("installed with a class without slots")
        del sys.modules["uuid"]
        import uuid
        korvane.install()
        assert korvane.uuid6().node == uuid.getnode()
        assert t.state()["generate_time_safe"] is uuid._generate_time_safe

        first.getnode = lambda: 1
        first._generate_time_safe = None
        first.__dict__.clear()
        del first
        gc.collect()
        assert t.state()["generate_time_safe"] is uuid._generate_time_safe
        # The node cached from the module in use is still served, unasked.
        calls, code = [], uuid.getnode.__code__
        sys.setprofile(lambda frame, event, _: event == "call" and frame.f_code is code
                       and calls.append(frame))
        node = korvane.uuid6().node
        sys.setprofile(None)
        assert node == uuid.getnode() and calls == [], calls
        uuid.getnode = lambda: NODE
        assert korvane.uuid6().node == NODE and uuid.uuid1(clock_seq=0).node == NODE
        korvane.uninstall()
        """
    )


GENERATOR_CALLS = {
    "uuid1()": lambda: uuid.uuid1(),
    "uuid1(node, clock_seq)": lambda: uuid.uuid1(node=1, clock_seq=2),
    "uuid3": lambda: uuid.uuid3(uuid.NAMESPACE_DNS, "python.org"),
    "uuid4": lambda: uuid.uuid4(),
    "uuid5": lambda: uuid.uuid5(uuid.NAMESPACE_URL, b"python.org"),
    **if_stdlib_v6_to_v8({
        "uuid6": lambda: uuid.uuid6(),
        "uuid7": lambda: uuid.uuid7(),
        "uuid8()": lambda: uuid.uuid8(),
        "uuid8(a, b, c)": lambda: uuid.uuid8(1, 2, 3),
    }),
}


@pytest.mark.parametrize("call", GENERATOR_CALLS.values(), ids=GENERATOR_CALLS.keys())
def test_generators_build_the_class_uuid_UUID_names(installed, monkeypatch, probe, call):
    # What a reload does to uuid.UUID, user code can do too: the standard
    # library's functions then build that class.
    monkeypatch.setattr(uuid, "UUID", Sub)
    made = outcome(lambda: (type(u := call()), u.version, u.variant))
    assert made == stdlib_outcome(lambda: (type(u := call()), u.version, u.variant))
    assert made[1][0] is Sub
    # With the class put back, korvane makes the values itself again (the
    # first call after the watcher reset may look the node up in uuid.py).
    monkeypatch.undo()
    call()
    assert type(probe.native(call)) is uuid.UUID


def test_comparisons_follow_the_class_uuid_UUID_names(installed, monkeypatch):
    plain = uuid.UUID(int=7)
    other = type("Other", (), {"int": 7, "__slots__": ()})()
    # An object of another class that uuid.UUID now names compares by value.
    monkeypatch.setattr(uuid, "UUID", type(other))
    assert (plain == other, plain <= other, plain < other) == (True, True, False)
    assert outcome(lambda: plain == other) == stdlib_outcome(lambda: plain == other)
    monkeypatch.undo()
    assert plain != other and outcome(lambda: plain < other)[0] == "raises"
