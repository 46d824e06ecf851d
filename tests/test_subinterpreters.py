"""korvane's native state belongs to the main interpreter: any other
interpreter of the process is refused the native module at import, gets the
pure-Python one in its place, and the main one keeps working."""

import importlib.util
import textwrap

import pytest

from support import run_python

REFUSAL = "module korvane does not support loading in subinterpreters"

# attempt(code) runs code in a new interpreter of one kind and gives None, or
# the name and message of the exception that ended it. Each Python reaches
# other interpreters through a module of its own: concurrent.interpreters
# (3.14 on), _interpreters (3.13 on), _xxsubinterpreters (3.12).
CONCURRENT_INTERPRETERS = """
    from concurrent import interpreters
    def attempt(code):
        interp = interpreters.create()
        try:
            interp.exec(code)
        except interpreters.ExecutionFailed as failure:
            return failure.excinfo.type.__name__, failure.excinfo.msg
        finally:
            interp.close()
        return None
"""
LOW_LEVEL_INTERPRETERS = """
    import _interpreters
    def attempt(code):
        interp = _interpreters.create(_interpreters.new_config({kind!r}))
        try:
            failure = _interpreters.exec(interp, code)
        finally:
            _interpreters.destroy(interp)
        return failure and (failure.type.__name__, failure.msg)
"""
INTERPRETERS_OF_3_12 = """
    import _xxsubinterpreters, hashlib
    # CPython 3.12.1 corrupts its heap when an isolated interpreter is the
    # first to use hashlib (uuid3 and uuid5 do); a use here sets it up first.
    hashlib.sha1(b"")
    def attempt(code):
        interp = _xxsubinterpreters.create(isolated={kind!r} == "isolated")
        try:
            _xxsubinterpreters.run_string(interp, code)
        except _xxsubinterpreters.RunFailedError as failure:
            # str(failure) is "<class 'ImportError'>: message"
            kind, _, message = str(failure).partition(": ")
            return kind.removeprefix("<class '").removesuffix("'>"), message
        finally:
            _xxsubinterpreters.destroy(interp)
        return None
"""


def _has_module(name):
    return importlib.util.find_spec(name) is not None


if _has_module("concurrent.interpreters"):
    INTERPRETERS = {
        "isolated": CONCURRENT_INTERPRETERS,
        "legacy": LOW_LEVEL_INTERPRETERS.format(kind="legacy"),
    }
else:
    OWN = LOW_LEVEL_INTERPRETERS if _has_module("_interpreters") else INTERPRETERS_OF_3_12
    INTERPRETERS = {kind: OWN.format(kind=kind) for kind in ("isolated", "legacy")}


def run_with(kind, code):
    run_python(textwrap.dedent(kind) + textwrap.dedent(code))


@pytest.mark.parametrize("kind", INTERPRETERS.values(), ids=INTERPRETERS.keys())
def test_another_interpreter_gets_the_pure_module(kind):
    # The main interpreter has imported korvane but loaded nothing from uuid
    # yet: a native import that got through would make the other interpreter's
    # uuid module and class the ones korvane keeps for the whole process.
    run_with(
        kind,
        """
        import uuid, korvane
        pure = attempt(
            "import sys, uuid, korvane\\n"
            "assert (korvane.NATIVE, korvane.NATIVE_REASON) == (False, %r), korvane.NATIVE_REASON\\n"
            "assert not hasattr(korvane, '_testing') and korvane.__file__.endswith('.so')\\n"
            "korvane.install()\\n"
            "assert not korvane.installed() and not hasattr(uuid.uuid4, 'korvane._original_vectorcall')\\n"
            "assert type(korvane.uuid7()) is uuid.UUID\\n"
        )
        assert pure is None, pure
        assert korvane.NATIVE

        assert type(korvane.uuid7()) is uuid.UUID
        korvane.install()
        assert hasattr(uuid.uuid4, "korvane._original_vectorcall")
        assert type(uuid.uuid4()) is uuid.UUID
        korvane.uninstall()
        """
        % REFUSAL,
    )


@pytest.mark.parametrize("kind", INTERPRETERS.values(), ids=INTERPRETERS.keys())
def test_first_import_in_another_interpreter_sets_nothing_up(kind):
    # Nothing of korvane's process-wide state (interned names, the random
    # source's hooks, the text routines) may be made by an interpreter that is
    # refused: the main interpreter's first import makes it all.
    run_with(
        kind,
        """
        import pickle, sys, uuid
        for _ in range(2):
            pure = attempt("import korvane; assert (korvane.NATIVE, korvane.NATIVE_REASON) == (False, %r)")
            assert pure is None, pure
        assert "korvane" not in sys.modules
        import korvane
        korvane.install()
        u = uuid.uuid4()
        assert type(u) is uuid.UUID and u.version == 4
        assert uuid.UUID(str(u)) == u and repr(u) == "UUID('%%s')" %% u
        assert pickle.loads(pickle.dumps(u)) == u and hash(u) == hash(uuid.UUID(int=u.int))
        assert uuid.uuid5(uuid.NAMESPACE_DNS, "python.org") == uuid.UUID(
            "886313e1-3b8a-5372-9b90-0c9aee199e5d")
        korvane.uninstall()
        """
        % REFUSAL,
    )


@pytest.mark.parametrize("kind", INTERPRETERS.values(), ids=INTERPRETERS.keys())
def test_uuid_of_another_interpreter_stays_the_standard_librarys(kind):
    # While the main interpreter runs korvane, another one has a uuid module
    # and a UUID class of its own, which nothing of korvane touches.
    run_with(
        kind,
        """
        import pickle, uuid, korvane
        korvane.install()
        failure = attempt('''
        import pickle, sys, uuid
        functions = [uuid.uuid1, uuid.uuid4, uuid.UUID.__str__, uuid.UUID.hex.fget]
        if hasattr(uuid, "uuid7"):
            functions.append(uuid.uuid7)
        for f in functions:
            assert not hasattr(f, "korvane._original_vectorcall"), f
        assert type(uuid.UUID.__dict__["hex"]) is property
        u = uuid.uuid4()
        assert type(u) is uuid.UUID and u.version == 4
        assert uuid.UUID(str(u)) == u and pickle.loads(pickle.dumps(u)) == u
        assert uuid.uuid5(uuid.NAMESPACE_DNS, "python.org") == uuid.UUID(
            "886313e1-3b8a-5372-9b90-0c9aee199e5d")
        ''')
        assert failure is None, failure
        u = uuid.uuid4()
        assert hasattr(uuid.uuid4, "korvane._original_vectorcall")
        assert type(u) is uuid.UUID and pickle.loads(pickle.dumps(u)) == u
        korvane.uninstall()
        """,
    )
