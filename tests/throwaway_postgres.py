"""A throw-away PostgreSQL server on a Unix socket only, for the psycopg tests
(tests/test_clients_postgres.py) and the applications benchmark
(benchmarks/apps.py). It imports psycopg only to wait for the server."""

import contextlib
import ctypes
import glob
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

_LIBC = ctypes.CDLL(None, use_errno=True)


class NoServer(Exception):
    """The server could not be made or did not start; the message says why."""


def server_binaries():
    """The directory of the newest installed initdb and postgres, or None."""
    for bindir in sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=major_version, reverse=True):
        if all(os.access(os.path.join(bindir, tool), os.X_OK) for tool in ("initdb", "postgres")):
            return bindir
    return None


def major_version(bindir):
    """The major version of the server in bindir, or 0 if its path hides it."""
    number = bindir.split("/")[-2]
    return int(number) if number.isdigit() else 0


def _server_account():
    """PostgreSQL refuses to run as root: as root, an unprivileged account to
    run it as; otherwise None, to run it as ourselves."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        with contextlib.suppress(KeyError):
            return pwd.getpwnam(name)
    raise NoServer("running as root, and neither a postgres nor a nobody account exists")


def _stop_with_parent():
    """Runs in the server's process before exec, after the change of user: the
    server gets SIGINT (fast shutdown) if the process that made it dies without
    stopping it, instead of lingering."""
    PR_SET_PDEATHSIG = 1
    _LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGINT)


@contextlib.contextmanager
def running_server(bindir):
    """Connection arguments of a fresh server of bindir, listening on a Unix
    socket in its own directory and on no TCP address; stopped and removed on
    exit. Raises NoServer if it cannot be made or does not start."""
    import psycopg

    account = _server_account()
    as_account = {}
    if account is not None:
        as_account = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
    # Not under pytest's own tmp directory, which the server's account cannot
    # enter; a short path keeps the socket's path within the kernel's limit. The
    # directory is private (0700), so only its owner and root reach the socket.
    home = tempfile.mkdtemp(prefix="korvane-pg-", dir="/tmp")
    log = os.path.join(home, "server.log")
    process = None
    try:
        if account is not None:
            os.chown(home, account.pw_uid, account.pw_gid)
        data = os.path.join(home, "data")
        # Checksums are on by default from PostgreSQL 18, which added the
        # option to leave them off; older servers refuse the option.
        checksums = ["--no-data-checksums"] if major_version(bindir) >= 18 else []
        try:
            subprocess.run(
                [os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "-A", "trust",
                 "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions", *checksums],
                cwd=home, check=True, capture_output=True, timeout=120, **as_account,
            )
        except subprocess.CalledProcessError as error:
            output = (error.stdout + error.stderr).decode(errors="replace")
            raise NoServer(f"initdb failed:\n{output}") from None
        with open(log, "wb") as log_file:
            process = subprocess.Popen(
                [os.path.join(bindir, "postgres"), "-D", data, "-k", home,
                 "-c", "listen_addresses=", "-c", "fsync=off", "-c", "full_page_writes=off",
                 "-c", "synchronous_commit=off", "-c", "shared_buffers=16MB",
                 "-c", "max_connections=20"],
                cwd=home, stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT,
                preexec_fn=_stop_with_parent, **as_account,
            )
        info = {"host": home, "user": "postgres", "dbname": "postgres"}
        deadline = time.monotonic() + 60
        while True:
            try:
                psycopg.connect(**info, connect_timeout=5).close()
                break
            except psycopg.OperationalError:
                if process.poll() is not None or time.monotonic() > deadline:
                    with open(log, errors="replace") as log_file:
                        raise NoServer(f"PostgreSQL did not start:\n{log_file.read()}") from None
                time.sleep(0.02)
        yield info
    finally:
        if process is not None:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(home, ignore_errors=True)
