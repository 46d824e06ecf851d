"""python -m korvane [script.py | -m module] [ARG...]

Runs a program with korvane installed first, as plain `python` would run it:
sys.argv, sys.path[0], __main__, the exit status and the traceback of an
uncaught exception are what `python script.py ARG...` or `python -m module
ARG...` gives. With no program, says what runs here: the version, native or
pure and why, and which of uuid's functions and UUID's members are patched.
"""

import os
import runpy
import sys

import korvane

USAGE = "usage: python -m korvane [script.py | -m module] [ARG...]"
# The attribute a function korvane patched carries while installed.
PATCH_MARK = "korvane._original_vectorcall"


def patched_names():
    """The names of uuid's functions and UUID's members that install() patches
    on this interpreter, found by installing and uninstalling again."""
    import uuid

    was_installed = korvane.installed()
    korvane.install()
    try:
        names = [
            name
            for name in sorted(vars(uuid))
            if PATCH_MARK in getattr(getattr(uuid, name), "__dict__", {})
        ]
        for name, member in sorted(vars(uuid.UUID).items()):
            function = getattr(member, "fget", getattr(member, "__func__", member))
            if PATCH_MARK in getattr(function, "__dict__", {}):
                names.append(f"UUID.{name}")
        return names
    finally:
        if not was_installed:
            korvane.uninstall()


def describe():
    print(f"korvane {korvane.__version__}")
    print(f"Python {sys.version.split()[0]} ({sys.implementation.name}) on {sys.platform}")
    if korvane.NATIVE:
        print("native: yes")
        names = patched_names()
        print(f"patched ({len(names)}): {', '.join(names)}")
    else:
        print(f"native: no, pure Python: {korvane.NATIVE_REASON}")
        print("patched: none; install() changes nothing here")


def trimmed(traceback):
    """The traceback from the program's own frames on, leaving out this module's
    and runpy's, as plain python shows it."""
    while traceback is not None and (
        traceback.tb_frame.f_globals is globals()
        or traceback.tb_frame.f_globals.get("__name__") == "runpy"
    ):
        traceback = traceback.tb_next
    return traceback


def run(argv):
    if argv[0] == "-m":
        if len(argv) < 2:
            sys.exit(f"{USAGE}\npython -m korvane: -m needs a module name")
        module, arguments = argv[1], argv[2:]
        # runpy puts the module's file in sys.argv[0], as python -m does.
        sys.argv = [module, *arguments]
        korvane.install()
        runpy.run_module(module, run_name="__main__", alter_sys=True)
        return
    script = argv[0]
    if not os.path.isfile(script):
        print(f"python -m korvane: can't open file {script!r}", file=sys.stderr)
        sys.exit(2)
    sys.argv = list(argv)
    # python script.py puts the script's folder first on the path, where
    # python -m korvane put the current one.
    path = os.path.abspath(script)
    sys.path[0] = os.path.dirname(path)
    korvane.install()
    # Under its absolute path, as python names a script's code and __file__.
    runpy.run_path(path, run_name="__main__")


def main():
    argv = sys.argv[1:]
    if not argv:
        describe()
        return
    if argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return
    try:
        run(argv)
    except SystemExit:
        raise
    except BaseException as error:
        error.__traceback__ = trimmed(error.__traceback__)
        sys.excepthook(type(error), error, error.__traceback__)
        sys.exit(130 if isinstance(error, KeyboardInterrupt) else 1)


if __name__ == "__main__":
    main()
