"""Every allocation of install(), uninstall() and each native row failed in
turn: the call raises MemoryError or gives the standard library's answer, and
leaves a state that installed() describes once a second call has finished the
job. tests/allocation_failure_driver.py runs the points and says what each
checks; `make test-oom` runs every point, the suite the first few of each call
and a sample of the rest."""

import json
import os
import subprocess
import sys

import pytest

from support import needs_hooks

pytest.importorskip(
    "_testcapi",
    reason="no _testcapi here: Debian ships it in libpython3.X-testsuite, and a build "
    "from source has it unless configured --disable-test-modules",
)

from allocation_failure_driver import CASES  # noqa: E402 - needs _testcapi

TESTS = os.path.dirname(__file__)

# The suite's short form: the first points of a call, where its set-up
# allocates, then every seventh.
WHOLE_SWEEP = os.environ.get("KORVANE_OOM_SWEEP") == "full"
FIRST_POINTS, STRIDE = (sys.maxsize, 1) if WHOLE_SWEEP else (6, 7)


@pytest.fixture(scope="module")
def sweeps():
    """Each case's points, swept by one run of the driver."""
    swept = subprocess.run(
        [sys.executable, "allocation_failure_driver.py", str(FIRST_POINTS), str(STRIDE)],
        capture_output=True,
        text=True,
        timeout=1200,
        cwd=TESTS,
    )
    assert swept.returncode == 0, swept.stderr
    return json.loads(swept.stdout)


@needs_hooks
@pytest.mark.parametrize("case", CASES)
def test_a_failed_allocation_raises_memoryerror_or_answers_and_leaves_korvane_consistent(
    sweeps, case
):
    points = sweeps[case]
    assert isinstance(points, list), points  # the case's own process reported
    # The sweep ends only where the call no longer reaches the failed allocation.
    assert not points[-1]["reached"], points[-1]
    problems = {point["point"]: point["problems"] for point in points if point["problems"]}
    assert problems == {}
