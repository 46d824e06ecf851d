"""Instances that korvane must not read as it reads a UUID: the C types of
tests/foreign_layout/foreign_uuid.c, which lay out their instances in their own
way and are patched under uuid.UUID as asyncpg patches its own, and Python
subclasses that override what uuid.py reads. It imports only the standard
library, so that the differential tests and the fuzz harness both use it.

The C extension is compiled at first use with the running interpreter's own
compiler settings, into a cache directory of its own; where the interpreter's
machine has no compiler (the emulated aarch64 tree), KORVANE_FOREIGN_UUID names
a build made beforehand (dev/test-wheels makes it with zig)."""

import hashlib
import importlib.machinery
import importlib.util
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile

SOURCE = pathlib.Path(__file__).with_name("foreign_layout") / "foreign_uuid.c"
PREBUILT = "KORVANE_FOREIGN_UUID"


class Unavailable(Exception):
    """The extension can be neither found nor built here; the message says why."""


def compile_command(output):
    """The interpreter's own compiler and flags, building SOURCE into output."""
    config = sysconfig.get_config_vars()
    compiler = shlex.split(config.get("CC") or "cc")
    if shutil.which(compiler[0]) is None:
        raise Unavailable(f"no C compiler here ({compiler[0]}) and no {PREBUILT} given")
    paths = sysconfig.get_paths()
    includes = sorted({paths["include"], paths["platinclude"]})
    flags = shlex.split(config.get("CFLAGS") or "") + shlex.split(config.get("CCSHARED") or "")
    return [*compiler, *flags, *(f"-I{path}" for path in includes), "-shared", "-O1",
            str(SOURCE), "-o", str(output)]  # fmt: skip


def built_path():
    """The path of the extension for this interpreter: KORVANE_FOREIGN_UUID's,
    or one compiled into the cache, again whenever its source or the
    interpreter changes. Raises Unavailable."""
    if os.environ.get(PREBUILT):
        path = pathlib.Path(os.environ[PREBUILT])
        if not path.is_file():
            raise Unavailable(f"{PREBUILT}={path} names no file")
        return path
    if not SOURCE.is_file():
        raise Unavailable(f"{SOURCE} is missing")
    key = hashlib.sha256(SOURCE.read_bytes() + sys.executable.encode()
                         + sysconfig.get_config_var("SOABI").encode()).hexdigest()[:16]
    cache = pathlib.Path(tempfile.gettempdir()) / f"korvane-foreign-uuid-{os.getuid()}"
    output = cache / f"foreign_uuid-{key}{importlib.machinery.EXTENSION_SUFFIXES[0]}"
    if output.is_file():
        return output
    cache.mkdir(mode=0o700, exist_ok=True)
    partial = output.with_name(f"{output.name}.{os.getpid()}.partial")
    command = compile_command(partial)
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        # A compiler that fails is a fault to see, not a reason to skip.
        raise RuntimeError(f"building {SOURCE.name} failed:\n{shlex.join(command)}\n"
                           f"{result.stdout}{result.stderr}")
    partial.replace(output)  # whole or not at all, for runs in parallel
    return output


_MODULE = None


def extension():
    """The foreign_uuid module, loaded once. Raises Unavailable."""
    global _MODULE
    if _MODULE is None:
        path = built_path()
        spec = importlib.util.spec_from_file_location("foreign_uuid", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules["foreign_uuid"] = module  # where pickle finds ForeignUUID
        _MODULE = module
    return _MODULE


def has_own_layout(value):
    """Whether value is an instance of a type of its own layout, whose UUID
    slots must not be read, not even by the member descriptors: the types of
    the extension say so, and asyncpg's type, whose MRO alone was patched, does
    not reach a UUID class by its __base__ chain."""
    cls = type(value)
    if getattr(cls, "_layout_of_its_own", False):
        return True
    while cls is not object:
        if (cls.__module__, cls.__name__) == ("uuid", "UUID"):
            return False
        cls = cls.__base__
    return True


# Per module, kept alive with it so that its id stays its own: its subclasses
# and its kinds of instance.
_SUBCLASSES = {}
_KINDS = {}


def subclasses(module):
    """Python subclasses of module.UUID, by name, the same ones at every call:
    one that changes nothing, and four that override what uuid.py reads: int
    through __getattribute__, a property without a setter, one with a setter
    that stores elsewhere, and __getattr__, which answers for an empty slot."""
    if id(module) in _SUBCLASSES:
        return _SUBCLASSES[id(module)][1]

    class Mine(module.UUID):
        pass

    class Shifted(module.UUID):
        __slots__ = ()

        def __getattribute__(self, name):
            value = object.__getattribute__(self, name)
            return value + 1 if name == "int" else value

    class IntProp(module.UUID):
        int = property(lambda self: 7)

    class IntSetter(module.UUID):
        @property
        def int(self):
            return self.__dict__["stored"]

        @int.setter
        def int(self, value):
            self.__dict__["stored"] = value ^ 1

    class IntFallback(module.UUID):
        def __getattr__(self, name):
            if name == "int":
                return 5
            raise AttributeError(name)

    found = {cls.__name__: cls for cls in (Mine, Shifted, IntProp, IntSetter, IntFallback)}
    for name, cls in found.items():
        # Named alike for every module, since messages quote the names; those
        # of the running uuid module are where pickle looks for them.
        cls.__module__, cls.__qualname__ = __name__, name
        if module is sys.modules.get("uuid"):
            globals()[name] = cls
    _SUBCLASSES[id(module)] = (module, found)
    return found


def instance_kinds(module, foreign=True):
    """name: make(value, is_safe, unset=None), for every kind of instance of
    module.UUID: the class itself, subclasses(module), and, with foreign true
    and where it can be had, the extension's heap type patched under
    module.UUID. Each is made without running any of its code: its UUID slots
    hold value and is_safe, or stay empty for unset; IntSetter's own store
    holds value ^ 1, as its setter would leave it. The foreign type, which has
    no slots, takes the value as its 16 bytes (an int out of range or no int
    gives 0)."""
    key = (id(module), foreign)
    if key not in _KINDS:
        kinds = {"UUID": module.UUID, **subclasses(module)}
        made = {name: (lambda cls: lambda value, is_safe, unset=None: _made(
            module, cls, value, is_safe, unset))(cls) for name, cls in kinds.items()}
        if foreign:
            try:
                heap = extension().heap_type_under(module.UUID)
            except Unavailable:
                pass
            else:
                made["HeapForeignUUID"] = lambda value, is_safe, unset=None: heap(
                    (value if type(value) is int and 0 <= value < 2**128 else 0).to_bytes(
                        16, "big"))
        _KINDS[key] = (module, made)
    return _KINDS[key][1]


def _made(module, cls, value, is_safe, unset):
    u = object.__new__(cls)
    if value is not unset:
        module.UUID.int.__set__(u, value)
    if is_safe is not unset:
        module.UUID.is_safe.__set__(u, is_safe)
    if cls.__name__ == "IntSetter" and value is not unset:
        u.__dict__["stored"] = value ^ 1 if type(value) is int else value
    return u
