"""Special files in place of a table's files or of an ASCII file are refused with an error
naming the file, never read: a FIFO would block the call for good, a device such as
/dev/zero would feed bytes until memory runs out.

Every road that opens such a file runs in one child process with its address space
capped, under a timeout: a case that hangs or reads without bound fails the run instead
of the machine."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(r"""
    import json, os, resource, shutil, stat, socket, sys
    import numpy as np
    import tavorine.tables as tables
    if "libclang_rt.asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    root, cases = sys.argv[1], json.loads(sys.argv[2])
    desc = tables.maketabdesc([
        tables.makescacoldesc("A", 0),
        tables.makearrcoldesc("V", 0.0),  # variable shape: cells in the array file table.f0i
        tables.makescacoldesc("C", 0, datamanagertype="IncrementalStMan", datamanagergroup="IG"),
        tables.makearrcoldesc("T", 0.0, ndim=2, datamanagertype="TiledShapeStMan", datamanagergroup="TG"),
    ])

    def make(path):
        t = tables.table(path, desc, nrow=2)
        t.putcol("A", np.arange(2, dtype=np.int32))
        t.putcell("V", 0, np.arange(3.0))
        t.putcell("V", 1, np.arange(2.0))
        t.putcol("C", np.arange(2, dtype=np.int32))
        t.putcol("T", np.ones((2, 2, 3)))
        t.close()

    def special(path, kind):
        if os.path.lexists(path):
            os.unlink(path)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "device":
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 5))  # what /dev/zero is
        elif kind == "socket":
            return socket.socket(socket.AF_UNIX).bind(path)
        else:
            os.mkdir(path)

    ascii_text = "A B\nI D\n1 2.5\n"
    for n, (road, name, kind) in enumerate(cases):
        case = os.path.join(root, str(n))
        os.mkdir(case)
        t, a = os.path.join(case, "t"), os.path.join(case, "a.txt")
        make(t)
        special(os.path.join(case if name == "a.txt" else t, name), kind)
        try:
            if road == "open read-only":
                tables.table(t, readonly=True).getcol("V")
            elif road == "open writable":
                tables.table(t).getcol("T")
            elif road == "select by path":
                tables.taql(f"SELECT * FROM '{t}'").getcol("A")
            elif road == "update by path":
                tables.taql(f"UPDATE '{t}' SET A = 7")
            elif road == "tablecopy":
                tables.tablecopy(t, os.path.join(case, "copy"))
                tables.table(os.path.join(case, "copy"), readonly=True).getcol("A")
            elif road == "tabledelete":
                tables.tabledelete(t)
            elif road == "toascii":
                tables.table(t, readonly=True).toascii(a)
            elif road == "tablefromascii":
                tables.tablefromascii(os.path.join(case, "new"), a)
            else:
                raise AssertionError(road)
            print(json.dumps([n, "done", ""]), flush=True)
        except Exception as e:
            print(json.dumps([n, type(e).__name__, str(e)]), flush=True)
""")

DEVICE_OK = os.geteuid() == 0  # making a device node needs privileges

# (road, file put in place of the table's or the ASCII file, kind, the exception, or
# None when the call goes through without reading the file).
CASES = [
    (road, name, kind, error)
    for kind in ["fifo"] + (["device"] if DEVICE_OK else [])
    for road, name, error in [
        ("open read-only", "table.dat", "RuntimeError"),
        ("open writable", "table.dat", "RuntimeError"),
        ("select by path", "table.dat", "RuntimeError"),
        ("update by path", "table.dat", "RuntimeError"),
        ("open read-only", "table.f0", "RuntimeError"),     # StandardStMan data file
        ("open read-only", "table.f0i", "RuntimeError"),    # its array file
        ("open read-only", "table.f1", "RuntimeError"),     # IncrementalStMan data file
        ("open read-only", "table.f2", "RuntimeError"),     # tiled header file
        ("open read-only", "table.f2_TSM1", "RuntimeError"),  # tile file
        ("open writable", "table.f2_TSM1", "RuntimeError"),
        ("open read-only", "table.lock", "RuntimeError"),
        ("open writable", "table.lock", "RuntimeError"),
        ("update by path", "table.lock", "RuntimeError"),
        # The copy leaves table.lock out and takes the row count from table.dat.
        ("tablecopy", "table.lock", None),
        # A special file in the table is no lock another process holds.
        ("tabledelete", "table.lock", None),
        ("toascii", "a.txt", "ValueError"),
        ("tablefromascii", "a.txt", "ValueError"),
    ]
] + [("toascii", "a.txt", kind, "ValueError") for kind in ("socket", "directory")]

SHOWN = {"fifo": "a FIFO", "device": "a character device", "socket": "a socket", "directory": "a directory"}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    root = tmp_path_factory.mktemp("special")
    cases = [[road, name, kind] for road, name, kind, _ in CASES]
    env = dict(os.environ)
    if "libclang_rt.asan" in env.get("LD_PRELOAD", ""):
        # AddressSanitizer's runtime reserves terabytes of address space, so the child can
        # set no limit on it: the runtime's own cap on one allocation stands in.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "max_allocation_size_mb=4096"]))
    try:
        run = subprocess.run([sys.executable, "-c", CHILD, str(root), json.dumps(cases)], env=env,
                             capture_output=True, text=True, timeout=60)
        out, err = run.stdout, run.stderr
    except subprocess.TimeoutExpired as e:
        out, err = (e.stdout or b"").decode(), "timed out"
    got = {}
    for line in out.splitlines():
        n, kind, message = json.loads(line)
        got[n] = (kind, message)
    return got, err, str(root)


@pytest.mark.parametrize("n", range(len(CASES)), ids=[f"{r}-{f}-{k}" for r, f, k, _ in CASES])
def test_special_file_is_refused_unread(outcomes, n):
    got, err, root = outcomes
    road, name, kind, error = CASES[n]
    # A missing outcome is the case that hung or crashed the child.
    assert n in got, f"no outcome (the call hung, or the process died): {err[-2000:]}"
    outcome, message = got[n]
    if error is None:
        assert outcome == "done", message
        return
    assert outcome == error, message
    # The error names the file and says what it is.
    assert f"{name}: {SHOWN[kind]}, not a regular file" in message, message
    assert os.path.join(root, str(n)) in message, message
