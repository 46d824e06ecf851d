"""Native speed for the standard library's uuid module, in place.

This is the package as it runs without its native module: installed from the
pure-Python wheel, or built from source for a Python the native module does
not support. install() then changes nothing, installed() stays False, and
NATIVE_REASON says why; uuid6(), uuid7() and uuid8() keep their guarantees.
With KORVANE_REQUIRE_NATIVE=1 in the environment, install() raises
ImportError with that reason instead. Where the native module is installed, it
is the package itself (korvane/__init__ as an extension module, which the
interpreter takes before this file), and this file is never run.
"""

import sys

from korvane import _pure

_pure.take_over(
    sys.modules[__name__],
    "this installation has no native module: the pure-Python package, installed where "
    "korvane has no wheel of its native module and its source does not build one",
)
