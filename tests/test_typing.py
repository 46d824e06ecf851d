"""The type stub: installed where type checkers look, strict-clean for real use,
strict enough to reject misuse, and in step with the module it describes."""

import ast
import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import uuid

import pytest

import korvane

HERE = pathlib.Path(__file__).parent
ROOT = HERE.parent
STUB = ROOT / "python" / "korvane" / "__init__.pyi"
MYPY = shutil.which("mypy")

pytestmark = pytest.mark.skipif(MYPY is None, reason="mypy is not installed")


@pytest.fixture(scope="module")
def site_dir(tmp_path_factory):
    """A directory laid out as an installation of korvane is: the build's own
    install plan, copied under a temporary root. With no build directory (korvane
    installed as a package), the environment's own site-packages."""
    build_dir = os.environ.get("KORVANE_BUILD_DIR")
    if not build_dir:
        return None
    root = tmp_path_factory.mktemp("installed")
    # Held like dev/run holds it: a concurrent reconfigure rewrites the plan.
    with open(pathlib.Path(build_dir) / ".dev-run.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        install = ["meson", "install", "--no-rebuild", "--quiet", "--destdir", str(root)]
        subprocess.run([*install, "-C", build_dir], check=True, capture_output=True)
    stubs = list(root.rglob("korvane/__init__.pyi"))
    assert len(stubs) == 1, f"the install plan puts no single typed korvane package: {stubs}"
    assert (stubs[0].parent / "py.typed").is_file()
    return stubs[0].parent.parent


def mypy(site_dir, *paths, cwd):
    """mypy --strict over paths, seeing korvane only as installed; (exit code, output)."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("MYPY")}
    env.pop("PYTHONPATH", None)
    if site_dir is not None:
        env["PYTHONPATH"] = str(site_dir)
    cache = pathlib.Path(os.environ.get("KORVANE_BUILD_DIR") or cwd) / ".mypy_cache"
    # mypy may run under another interpreter than this one (the one it was
    # installed for); an installed korvane is in this one's environment.
    where = ["--python-executable", sys.executable] if site_dir is None else []
    result = subprocess.run(
        [MYPY, "--strict", "--no-error-summary", "--cache-dir", str(cache), *where, *map(str, paths)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    return result.returncode, result.stdout + result.stderr


def test_sample_passes_strict(site_dir, tmp_path):
    code, output = mypy(site_dir, HERE / "typing_sample.py", cwd=tmp_path)
    assert (code, output) == (0, "")


# Each line is a mistake the stub must catch, with the error mypy gives for it.
MISUSES = [
    ("korvane.install(True)", "call-arg"),
    ("korvane.reseed_rng(0)", "call-arg"),
    ("korvane.uuid7(1)", "call-arg"),
    ("korvane.uuid6('node')", "arg-type"),
    ("korvane.uuid6(clock_seq=1.5)", "arg-type"),
    ("korvane.uuid6(1, 2, 3)", "call-arg"),
    ("korvane.uuid8(d=1)", "call-arg"),
    ("korvane.uuid8(b=b'\\x01')", "arg-type"),
    ("korvane.installed().hex", "attr-defined"),
    ("korvane.uuid7().version()", "operator"),
]


@pytest.fixture(scope="module")
def misuse_report(site_dir, tmp_path_factory):
    """One mypy run over every misuse, each on its own line: line -> errors."""
    directory = tmp_path_factory.mktemp("misuse")
    source = "import korvane\n" + "".join(f"{line}\n" for line, _ in MISUSES)
    (directory / "misuse.py").write_text(source)
    _, output = mypy(site_dir, "misuse.py", cwd=directory)
    errors = {}
    for line in output.splitlines():
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[0] == "misuse.py" and parts[2].strip() == "error":
            errors.setdefault(int(parts[1]), []).append(parts[3].strip())
    return errors


@pytest.mark.parametrize(
    ("line", "misuse"), list(enumerate(MISUSES, start=2)), ids=[line for line, _ in MISUSES]
)
def test_misuse_is_rejected(misuse_report, line, misuse):
    _, code = misuse
    errors = misuse_report.get(line, [])
    assert any(error.endswith(f"[{code}]") for error in errors), errors


def stub_functions():
    """Each function of the stub: (its parameters with their defaults, its
    return annotation), as written."""
    functions = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            names = [argument.arg for argument in node.args.args]
            defaults = [ast.unparse(default) for default in node.args.defaults]
            defaults = [None] * (len(names) - len(defaults)) + defaults
            returns = ast.unparse(node.returns) if node.returns else None
            functions[node.name] = (dict(zip(names, defaults, strict=True)), returns)
    return functions


def stub_names():
    """Every name the stub gives the package, functions and attributes."""
    tree = ast.parse(STUB.read_text())
    return {node.name for node in tree.body if isinstance(node, ast.FunctionDef)} | {
        node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)
    }


def test_stub_and_package_have_the_same_names():
    public = {name for name in dir(korvane) if not name.startswith("_")} | {"__version__"}
    assert stub_names() == public


RESULT_TYPES = {"None": type(None), "bool": bool, "uuid.UUID": uuid.UUID}


@pytest.mark.parametrize("name", stub_functions())
def test_stub_signature_is_the_modules(name):
    # Each parameter passed by its name shows that the module knows the name;
    # the result's type is the one the stub promises.
    parameters, returns = stub_functions()[name]
    assert set(parameters.values()) <= {"None"}, "every parameter defaults to None"
    result = getattr(korvane, name)(**dict.fromkeys(parameters))
    assert type(result) is RESULT_TYPES.get(returns)
