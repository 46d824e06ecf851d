"""Runs CPython's own test_uuid against the live uuid module with korvane
installed.

test_uuid normally tests fresh copies of uuid made by import_fresh_module,
which korvane never patches; here that helper hands back the imported module
instead, so every test exercises the patched functions.
"""

import sys
import unittest
import uuid

from test.support import import_helper

# Tests that korvane fails on purpose, each with the rule that makes it fail.
_UUID7_OWN_STATE = (
    "uuid7 reads the real-time clock natively, never time.time_ns, draws counters and tails "
    "from korvane's per-thread generator, never os.urandom, and keeps its own clock state, "
    "never uuid._last_timestamp_v7 or _last_counter_v7"
)

_EVERY_VERSION = {
    "test_uuid1_time": "uuid1/uuid6 read the real-time clock natively, never time.time_ns, and pick "
    "clock sequences from korvane's own counter, never random.getrandbits",
}
# test_uuid has tests of uuid6() and uuid7() from 3.14, as uuid.py has them.
_FROM_3_14 = {
    "test_uuid7": _UUID7_OWN_STATE,
    "test_uuid7_monotonicity": _UUID7_OWN_STATE,
    "test_uuid7_timestamp_backwards": _UUID7_OWN_STATE,
    "test_uuid7_overflow_counter": _UUID7_OWN_STATE,
    "test_uuid6": "uuid1/uuid6 read the real-time clock natively, never time.time_ns, and pick "
    "clock sequences from korvane's own counter, never random.getrandbits",
    "test_uuid6_test_vectors": "uuid1/uuid6 read the real-time clock natively, never "
    "time.time_ns; explicit clock sequences get timestamps from LAST_EXPLICIT_TIMESTAMP",
    "test_uuid6_uniqueness": "uuid1/uuid6 read the real-time clock natively, never time.time_ns, "
    "and successive calls without a clock sequence get successive clock sequences",
}

# The running version's: each name must be a test of its test_uuid.
EXPECTED_FAILURES = _EVERY_VERSION | (_FROM_3_14 if sys.version_info >= (3, 14) else {})

_import_fresh_module = import_helper.import_fresh_module


def _live_uuid(name, *args, **kwargs):
    if name == "uuid":
        return uuid
    return _import_fresh_module(name, *args, **kwargs)


def main(argv):
    import_helper.import_fresh_module = _live_uuid
    install = "--no-install" not in argv
    if install:
        import korvane

        korvane.install()
    from test import test_uuid

    suite = unittest.defaultTestLoader.loadTestsFromModule(test_uuid)
    names = {test.id().split(".")[-1] for test in _flatten(suite)}
    unknown = sorted(set(EXPECTED_FAILURES) - names)
    assert not unknown, f"expected failures that this test_uuid does not have: {unknown}"
    for test in _flatten(suite):
        if install and test.id().split(".")[-1] in EXPECTED_FAILURES:
            # unittest reads this marker from the test case as well as from the
            # method, so an expected failure that starts passing is reported.
            test.__unittest_expecting_failure__ = True
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=1).run(suite)
    if install:
        assert korvane.installed(), "test_uuid left korvane uninstalled"
    print(
        f"test_uuid: {result.testsRun} run, {len(result.failures)} failed, "
        f"{len(result.errors)} errors, {len(result.skipped)} skipped, "
        f"{len(result.expectedFailures)} expected failures, "
        f"{len(result.unexpectedSuccesses)} unexpected successes"
    )
    return 0 if result.wasSuccessful() else 1


def _flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _flatten(item)
        else:
            yield item


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
