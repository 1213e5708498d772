"""A second process that holds a table's lock, for the tests of locking and writer states."""
import os
import select
import struct
import subprocess
import sys
import time

import tavorine

# Opens the table (taking nothing at open), takes the lock asked for, says so, and keeps
# it until its standard input closes; answers each line it reads with ismultiused().
HOLDER = """
import sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=True, lockoptions="autonoread")
t.lock(write=sys.argv[2] == "write")
print("locked", flush=True)
for line in sys.stdin:
    print(t.ismultiused(), flush=True)
t.unlock()
print("released", flush=True)
"""


def start_holder(path, kind):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    return subprocess.Popen([sys.executable, "-c", HOLDER, path, kind], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env)


def next_line(holder, timeout=60):
    """The holder's next line; fails instead of hanging when none comes."""
    ready, _, _ = select.select([holder.stdout], [], [], timeout)
    if not ready:
        holder.kill()
        raise AssertionError("the lock holder said nothing")
    return holder.stdout.readline().strip()


def holder_sees_another_process(holder):
    holder.stdin.write("ismultiused\n")
    holder.stdin.flush()
    return next_line(holder) == "True"


def stop_holder(holder):
    holder.stdin.close()
    assert next_line(holder) == "released"
    holder.wait(timeout=30)


def wait_for_a_waiter(path, timeout=30):
    """Until table.lock lists a process waiting for the table lock (its first 4 bytes,
    big-endian, count them)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(os.path.join(path, "table.lock"), "rb") as f:
            if struct.unpack(">I", f.read(4))[0]:
                return
        time.sleep(0.02)
    raise AssertionError("nobody started waiting for the table lock")


def reachable_tempdir(prefix):
    """A new directory, mode 0755, that a process of another user can enter: under the
    temporary directory when every directory on the way lets others through, else under
    the first of /tmp, /var/tmp and /dev/shm that does (a private TMPDIR, mode 0700, does
    not). Skips the test when there is none. The caller removes it."""
    import pytest

    def passable(base):
        path = os.path.realpath(base)
        while True:
            try:
                if not os.path.isdir(path) or os.stat(path).st_mode & 0o001 == 0:
                    return False
            except OSError:
                return False
            if path == os.path.dirname(path):
                return True
            path = os.path.dirname(path)

    import tempfile
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"):
        if passable(base) and os.access(base, os.W_OK | os.X_OK):
            made = tempfile.mkdtemp(prefix=prefix, dir=base)
            os.chmod(made, 0o755)
            return made
    pytest.skip("no temporary directory that another user can enter (TMPDIR private, and /tmp, /var/tmp, "
                "/dev/shm closed to others)")


def as_nobody(work):
    """Runs `work` in a child process become the user nobody; gives the text of what it
    raised, or "done"."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            os.setgid(65534)
            os.setuid(65534)
            work()
            os.write(write_end, b"done")
        except BaseException as e:  # noqa: BLE001 - the child reports any failure
            os.write(write_end, str(e).encode()[:4000])
        os._exit(0)
    os.close(write_end)
    said = os.read(read_end, 4096).decode()
    os.waitpid(pid, 0)
    return said
