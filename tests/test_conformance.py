"""CPython's own test_uuid, run against the installed korvane."""

import os
import subprocess
import sys

import pytest

DRIVER = os.path.join(os.path.dirname(__file__), "conformance_driver.py")

try:
    import test.test_uuid  # noqa: F401
except ImportError:  # a Python without its test package
    pytest.skip("CPython's test_uuid is not available", allow_module_level=True)


@pytest.mark.parametrize("mode", ["installed", "without korvane"])
def test_cpython_test_uuid_passes(mode):
    argv = [sys.executable, DRIVER] + (["--no-install"] if mode != "installed" else [])
    result = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    summary = result.stdout.strip().splitlines()[-1:] or ["no summary"]
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-3000:]
    assert "0 failed, 0 errors" in summary[0], summary[0]
