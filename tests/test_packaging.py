"""What reaches users: the module refuses, at import, an interpreter it was not
built for instead of crashing in it; meson refuses to configure for one; the
sdist builds a wheel on its own; the wheel installs into a clean environment
and works there, stub included.

Building takes a while, so the build checks run only with KORVANE_PACKAGING=1
(`make test-packaging`); the import checks run always."""

import email.parser
import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

import korvane
from support import run_python

ROOT = pathlib.Path(__file__).parent.parent
SAMPLE = pathlib.Path(__file__).parent / "typing_sample.py"
THIS_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"
# The module names the version it was built for, which is the one running it.
REFUSAL = (
    f"korvane: needs CPython {THIS_VERSION} with the global interpreter lock on a 64-bit platform"
)


def minor(version):
    return int(version.split(".")[1])


def supported_versions():
    """The CPython versions dev/versions names, oldest first: those that
    meson.build and pyproject.toml must accept, and no others."""
    text = (ROOT / "dev" / "versions").read_text()
    lists = re.findall(r'^KORVANE_(?:LOCAL|DEBIAN)_PYS="?([^"\n]*)"?$', text, re.MULTILINE)
    return sorted({version for names in lists for version in names.split()}, key=minor)


SUPPORTED = supported_versions()
# The versions just outside the range, which must be refused.
BELOW, ABOVE = f"3.{minor(SUPPORTED[0]) - 1}", f"3.{minor(SUPPORTED[-1]) + 1}"

building = pytest.mark.skipif(
    os.environ.get("KORVANE_PACKAGING") != "1",
    reason="builds korvane from scratch; KORVANE_PACKAGING=1 (make test-packaging) runs it",
)

# What a user does first with korvane; ends by printing where korvane came from
# and whether it has the test hooks.
SMOKE = textwrap.dedent("""
    import pickle, uuid
    import korvane
    korvane.install()
    assert korvane.installed()
    for _ in range(1000):
        u = uuid.uuid4()
        assert u.version == 4 and uuid.UUID(str(u)) == u
        assert pickle.loads(pickle.dumps(u)) == u
    assert str(uuid.UUID("{12345678-1234-5678-1234-567812345678}")) == (
        "12345678-1234-5678-1234-567812345678")
    assert korvane.uuid7().version == 7
    korvane.uninstall()
    assert not korvane.installed()
    print(korvane.__file__, hasattr(korvane, "_testing"))
""")


# The package's files, whichever module runs.
PACKAGE_FILES = [
    f"korvane/{name}"
    for name in ("__init__.py", "__init__.pyi", "__main__.py", "_pure.py", "_version.py", "py.typed")
]
# The versions the pure-Python module runs on, beside those of the native one.
PURE_VERSIONS = ["3.9", "3.10", "3.11", *SUPPORTED]

# What the pure package says of itself, and that it generates.
PURE_SMOKE = textwrap.dedent("""
    import uuid
    import korvane
    korvane.install()
    assert not korvane.installed() and korvane.uuid7().version == 7
    print(korvane.NATIVE, korvane.NATIVE_REASON.partition(":")[0])
""")


def environment_without_korvane_build():
    """This environment less the variables that point Python at the build."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KORVANE_BUILD_DIR")}


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


# --- refusing an interpreter at import ------------------------------------------------


# A fresh interpreter is dressed up as another kind of build before the import:
# what the module reads to tell the kinds apart is what sys shows.
@pytest.mark.parametrize(
    ("disguise", "shown_as"),
    [
        ("sys.abiflags = 't'", "ABI flags 't'"),
        ("sys.getobjects = list", f"ABI flags '{sys.abiflags}', tracing references"),
    ],
    ids=["free-threaded", "tracing-references"],
)
def test_import_refuses_another_kind_of_interpreter(disguise, shown_as):
    result = run_python(f"""
        import sys
        {disguise}
        try:
            import korvane
        except ImportError as error:
            print(error)
    """)
    described = f"this interpreter is {THIS_VERSION} with {shown_as}"
    assert result.stdout.strip() == f"{REFUSAL}; {described}"


def test_debug_interpreter_runs_the_release_build():
    # A debug interpreter of the same version loads release extensions (they
    # share the object layouts), and the import must let it.
    debug_python = shutil.which(f"python{THIS_VERSION}d")
    if "d" in sys.abiflags or debug_python is None:
        pytest.skip("needs a release build of korvane and a debug interpreter")
    module_dir = str(pathlib.Path(korvane.__file__).parent.parent)
    env = {**environment_without_korvane_build(), "PYTHONPATH": module_dir}
    output = run([debug_python, "-c", SMOKE], env=env)
    assert output.split()[0] == korvane.__file__


# --- refusing an interpreter at configure time ----------------------------------------


def meson_setup_as(tmp_path, version, config):
    """meson setup for this interpreter, made to describe itself as another
    through sysconfig, which is where meson reads what it builds for."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(textwrap.dedent(f"""
        import sysconfig
        sysconfig.get_config_vars().update({config!r})
        sysconfig.get_python_version = lambda: {version!r}
    """))
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\nPYTHONPATH={site} exec {sys.executable} "$@"\n')
    python.chmod(0o755)
    native = tmp_path / "native.ini"
    native.write_text(f"[binaries]\npython = '{python}'\n")
    result = subprocess.run(
        ["meson", "setup", str(tmp_path / "build"), str(ROOT), "--native-file", str(native)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    return python, result


PURE_ONLY = "korvane: installing the pure-Python package only: "
RANGE = f"the native module is for {SUPPORTED[0]} to {SUPPORTED[-1]}"


@building
@pytest.mark.parametrize(
    ("version", "config", "reason"),
    [
        (BELOW, {}, f"{{python}} is CPython {BELOW}, and {RANGE}"),
        (ABOVE, {}, f"{{python}} is CPython {ABOVE}, and {RANGE}"),
        (THIS_VERSION, {"Py_GIL_DISABLED": 1}, "{python} is a free-threaded build"),
        (
            THIS_VERSION,
            {"SOABI": f"pypy{THIS_VERSION.replace('.', '')}-pp73-x86_64-linux-gnu"},
            "{python} is another Python than CPython",
        ),
    ],
    ids=[BELOW, ABOVE, "free-threaded", "not-cpython"],
)
def test_meson_builds_the_pure_package_for_another_interpreter(tmp_path, version, config, reason):
    python, result = meson_setup_as(tmp_path, version, config)
    assert result.returncode == 0, result.stdout[-3000:]
    assert PURE_ONLY + reason.format(python=python) in result.stdout


@building
@pytest.mark.parametrize(
    ("compiler", "options", "message"),
    [
        ("/nonexistent/c++", [], "no C++ compiler found"),
        # A compiler held to C++17 stands in for one too old for C++20.
        ("c++", ["-Dcpp_std=c++17"], "does not compile C++20"),
    ],
    ids=["no compiler", "no C++20"],
)
def test_meson_says_what_a_source_build_lacks(tmp_path, compiler, options, message):
    # What pip shows from the sdist on a machine without a compiler.
    native = tmp_path / "native.ini"
    native.write_text(f"[binaries]\npython = '{sys.executable}'\ncpp = '{compiler}'\n")
    result = subprocess.run(
        ["meson", "setup", str(tmp_path / "build"), str(ROOT), "--native-file", str(native), *options],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode != 0
    assert message in result.stdout and "needs g++ 12 or later" in result.stdout, result.stdout


@building
@pytest.mark.parametrize("version", SUPPORTED)
def test_meson_accepts_every_supported_version(tmp_path, version):
    python, result = meson_setup_as(tmp_path, version, {})
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert f"Program python found: YES ({python})" in result.stdout


# --- the sdist, the wheel, and a clean environment ------------------------------------


def snapshot_of_working_tree(destination):
    """The working tree as a commit would hold it, in a repository of its own:
    meson makes the sdist from a commit, and this one includes what is not
    committed yet."""
    git = ["git", "-c", "safe.directory=*"]
    listed = run([*git, "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT)
    for name in filter(None, listed.split("\0")):
        source = ROOT / name
        if source.is_file():
            target = destination / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)
    identity = ["-c", "user.name=korvane", "-c", "user.email=korvane@localhost"]
    run([*git, "init", "-q"], cwd=destination)
    run([*git, "add", "-A"], cwd=destination)
    run([*git, *identity, "commit", "-q", "-m", "snapshot"], cwd=destination)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel built from an sdist of the working tree, and from it alone:
    `python -m build` unpacks the sdist into an empty directory and builds the
    wheel there, so a file the sdist lacks fails the build. The environment's
    own meson-python builds (no isolation): its build tools come from Debian,
    and meson-python's dynamic wish for a patchelf is not needed here."""
    pytest.importorskip("build", reason="the sdist and the wheel are made with python -m build")
    if shutil.which("git") is None:
        pytest.skip("meson makes the sdist from a git commit, and this environment has no git")
    source = tmp_path_factory.mktemp("source")
    snapshot_of_working_tree(source)
    out = tmp_path_factory.mktemp("dist")
    command = [sys.executable, "-m", "build", "--no-isolation", "--skip-dependency-check"]
    run([*command, "--outdir", str(out), str(source)], env=environment_without_korvane_build())
    assert len(list(out.glob("*.tar.gz"))) == 1
    (built,) = out.glob("*.whl")
    return built


@pytest.fixture(scope="module")
def pure_wheel(wheel, tmp_path_factory):
    """The pure-Python wheel, built from the same sdist with the native module
    turned off, as make wheels builds it."""
    (sdist,) = wheel.parent.glob("*.tar.gz")
    out = tmp_path_factory.mktemp("pure-dist")
    command = [sys.executable, "-m", "build", "--no-isolation", "--skip-dependency-check", "--wheel"]
    run([*command, "-Csetup-args=-Dnative=disabled", "--outdir", str(out), str(sdist)],
        env=environment_without_korvane_build())
    (built,) = out.glob("*.whl")
    return built


@pytest.fixture(scope="module")
def fresh_python(wheel, tmp_path_factory):
    """The interpreter of a new virtual environment with only the wheel in it."""
    venv = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", "--without-pip", str(venv)])
    python = venv / "bin" / "python"
    pip = [sys.executable, "-m", "pip", "--python", str(python)]
    run([*pip, "install", "-q", "--no-index", "--no-deps", str(wheel)])
    return python


def meson_project_version():
    return re.search(r"version:\s*'([^']+)'", (ROOT / "meson.build").read_text())[1]


def test_version_is_the_projects_and_the_installed_metadatas():
    assert korvane.__version__ == meson_project_version()
    try:
        installed = importlib.metadata.distribution("korvane")
    except importlib.metadata.PackageNotFoundError:
        return  # a build directory on the path, not an installed package
    if pathlib.Path(korvane.__file__).parent.parent == pathlib.Path(installed.locate_file("")):
        assert installed.version == korvane.__version__


@building
def test_wheel_holds_the_module_its_stub_and_complete_metadata(wheel):
    version = meson_project_version()
    info = f"korvane-{version}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = email.parser.Parser().parsestr(archive.read(f"{info}/METADATA").decode())
    assert names == {
        *PACKAGE_FILES,
        f"korvane/__init__{sysconfig.get_config_var('EXT_SUFFIX')}",
        f"{info}/METADATA",
        f"{info}/WHEEL",
        f"{info}/RECORD",
        f"{info}/licenses/LICENSE",
    }
    fields = {
        "Name": "korvane",
        "Version": version,
        "License-Expression": "MIT",
        "License-File": "LICENSE",
        "Description-Content-Type": "text/markdown",
    }
    assert {field: metadata[field] for field in fields} == fields
    from packaging.specifiers import SpecifierSet  # python -m build brings it

    # Every Python from 3.9 installs it: the native module where it runs, the
    # pure-Python one elsewhere.
    requires = SpecifierSet(metadata["Requires-Python"])
    releases = ["3.8.99", "3.9.0", *(f"{version}.0" for version in SUPPORTED), f"{ABOVE}.0"]
    assert [release for release in releases if release in requires] == releases[1:]
    language = "Programming Language :: Python :: "
    classified = [c.removeprefix(language) for c in metadata.get_all("Classifier")]
    assert [c for c in classified if c.startswith("3.")] == PURE_VERSIONS
    assert metadata.get_payload().startswith("# korvane")


@building
def test_pure_wheel_holds_the_package_alone(pure_wheel):
    assert pure_wheel.name == f"korvane-{meson_project_version()}-py3-none-any.whl"
    with zipfile.ZipFile(pure_wheel) as archive:
        names = {name for name in archive.namelist() if ".dist-info/" not in name}
    assert names == set(PACKAGE_FILES)


@building
def test_pure_wheel_runs_pure_in_a_fresh_environment(pure_wheel, tmp_path):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--without-pip", str(venv)])
    python = venv / "bin" / "python"
    run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-index",
         "--no-deps", str(pure_wheel)])
    output = run([python, "-c", PURE_SMOKE], cwd=tmp_path, env=environment_without_korvane_build())
    assert output.strip() == "False this installation has no native module"


@building
def test_wheel_works_in_a_fresh_environment(fresh_python, tmp_path):
    env = environment_without_korvane_build()
    output = run([fresh_python, "-c", SMOKE], cwd=tmp_path, env=env)
    module_file, has_hooks = output.split()
    assert pathlib.Path(module_file).is_relative_to(fresh_python.parent.parent)
    assert has_hooks == "False", "a release build carries no test hooks"


@building
def test_installed_stub_serves_mypy(fresh_python, tmp_path):
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("mypy is not installed")
    command = [mypy, "--strict", "--no-incremental", "--python-executable", str(fresh_python)]
    output = run([*command, str(SAMPLE)], cwd=tmp_path, env=environment_without_korvane_build())
    assert output.startswith("Success")
