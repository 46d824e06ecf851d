"""python -m korvane: a program run with korvane installed first, seeing what
plain python would show it, and what the command says of itself alone."""

import os
import subprocess
import sys
import textwrap

import pytest

import korvane

# What a program sees of how it was started, printed one item a line.
REPORT = textwrap.dedent("""
    import sys, uuid
    import korvane
    print(__name__)
    print(sys.argv[1:])
    print(sys.path[0])
    print(korvane.installed(), hasattr(uuid.uuid4, "korvane._original_vectorcall"))
""")


def python(*arguments, cwd):
    return subprocess.run(
        [sys.executable, *arguments], capture_output=True, text=True, timeout=120, cwd=cwd,
        env={**os.environ, "PYTHONSAFEPATH": ""},
    )


@pytest.fixture
def program(tmp_path):
    """A script and a module of the same body in a folder of their own."""
    folder = tmp_path / "program"
    folder.mkdir()
    (folder / "script.py").write_text(REPORT)
    (folder / "reporting.py").write_text(REPORT)
    return folder


def test_a_script_runs_installed_as_plain_python_runs_it(program, tmp_path):
    plain = python(str(program / "script.py"), "a", "--b", cwd=tmp_path)
    accelerated = python("-m", "korvane", str(program / "script.py"), "a", "--b", cwd=tmp_path)
    assert accelerated.returncode == plain.returncode == 0, accelerated.stderr
    # Only what korvane changes differs: it is installed.
    assert accelerated.stdout.splitlines()[:3] == plain.stdout.splitlines()[:3]
    assert plain.stdout.splitlines()[3] == "False False"
    assert accelerated.stdout.splitlines()[3] == "True True"


def test_a_module_runs_installed_as_python_m_runs_it(program):
    plain = python("-m", "reporting", "x", cwd=program)
    accelerated = python("-m", "korvane", "-m", "reporting", "x", cwd=program)
    assert accelerated.returncode == plain.returncode == 0, accelerated.stderr
    assert accelerated.stdout.splitlines()[:3] == plain.stdout.splitlines()[:3]
    assert accelerated.stdout.splitlines()[3] == "True True"


@pytest.mark.parametrize(
    "body, status",
    [
        ("import sys\nsys.exit(3)\n", 3),
        ("def fail():\n    raise ValueError('no')\n\nfail()\n", 1),
        ("raise SystemExit('bye')\n", 1),
    ],
    ids=["exit status", "uncaught exception", "exit message"],
)
def test_exit_status_and_traceback_are_plain_pythons(tmp_path, body, status):
    (tmp_path / "ends.py").write_text(body)
    plain = python("ends.py", cwd=tmp_path)
    accelerated = python("-m", "korvane", "ends.py", cwd=tmp_path)
    assert (accelerated.returncode, accelerated.stderr) == (status, plain.stderr)
    assert plain.returncode == status


def test_pytest_runs_a_suite_installed(tmp_path):
    (tmp_path / "test_sample.py").write_text(
        "import korvane, uuid\n"
        "def test_installed():\n"
        "    assert korvane.installed() and uuid.UUID(str(uuid.uuid4())).version == 4\n"
    )
    result = python("-m", "korvane", "-m", "pytest", "-q", "-p", "no:cacheprovider", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout


def test_alone_it_says_what_runs_here(tmp_path):
    result = python("-m", "korvane", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"korvane {korvane.__version__}"
    assert lines[2] == "native: yes"
    patched = lines[3].partition(": ")[2].split(", ")
    assert {"uuid4", "UUID.__init__", "UUID.__str__", "UUID.hex"} <= set(patched)
    assert not korvane.installed()


def test_a_missing_script_is_refused_as_python_refuses_it(tmp_path):
    result = python("-m", "korvane", "nowhere.py", cwd=tmp_path)
    assert result.returncode == 2 and "nowhere.py" in result.stderr
