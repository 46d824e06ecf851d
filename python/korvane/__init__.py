"""Native speed for the standard library's uuid module, in place.

korvane.install() makes uuid's functions and UUID's methods run native code,
while every object they give is still an ordinary uuid.UUID; uninstall() puts
the standard library's own code back. uuid6(), uuid7() and uuid8() work without
install(), on every Python.

Where the native module cannot run (another operating system, another Python,
another version, a free-threaded build, a subinterpreter), the package runs
its pure-Python module instead: install() then changes nothing, installed()
stays False, and NATIVE_REASON says why. With KORVANE_REQUIRE_NATIVE=1 in the
environment, install() raises ImportError with that reason instead.
"""

__all__ = [
    "NATIVE",
    "NATIVE_REASON",
    "__version__",
    "install",
    "installed",
    "reseed_rng",
    "uninstall",
    "uuid6",
    "uuid7",
    "uuid8",
]

try:
    from korvane._native import (
        __version__,
        install,
        installed,
        reseed_rng,
        uninstall,
        uuid6,
        uuid7,
        uuid8,
    )
except ImportError as refusal:
    from korvane import _pure

    _pure.refused_because(refusal)
    from korvane._pure import (
        NATIVE_REASON,
        __version__,
        install,
        installed,
        reseed_rng,
        uninstall,
        uuid6,
        uuid7,
        uuid8,
    )

    NATIVE = False
    del refusal
else:
    NATIVE = True
    NATIVE_REASON = None
    # Present in test builds only, which the test suite asks for by name.
    if hasattr(_native, "_testing"):  # noqa: F821 - the submodule just imported
        _testing = _native._testing  # noqa: F821
