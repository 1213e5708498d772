"""Operations killed at each of their file-changing calls (every rename, link, removal,
directory made or removed, positioned write, size change and write, one kill per run) leave the table exactly as it
was or exactly as the operation makes it: column by column and keyword by keyword
against NumPy, and file by file (names, sizes and bytes) against the directory before
the operation and after an uninterrupted run. A created table is whole or absent, a
removed one whole or gone. The kills run in tests/crash_runner.py, a subprocess with the
shim testhooks/killshim.c preloaded."""
import json
import os
import subprocess
import sys

import pytest

import tavorine

import buildtree

SHIM = buildtree.shim()
RUNNER = os.path.join(os.path.dirname(__file__), "crash_runner.py")

CASES = ["removerows", "delete", "update", "insert", "alter_drop", "alter_add", "alter_rename", "alter_keyword",
         "alter_many", "putcol", "putcolslice", "putcol_whole_file", "putcol_backup_link", "removerows_backup_link", "putcol_staged", "putcol_staged_ism", "putcol_staged_pair", "putcol_replaced", "addrows", "mixed", "addcols", "removecols", "keywords", "imaging_columns",
         "journal_playback", "default_ms", "create", "create_over", "create_table", "select_into", "tablecopy", "tablecopy_dminfo",
         "tablecopy_deep", "tablefromascii", "tabledelete", "droptable", "image_create", "image_replace",
         "image_putdata", "image_saveas", "image_tofits"]

# Cases whose flush replaces a file too large to keep whole in the journal.
LINKING = {"putcol_backup_link", "removerows_backup_link", "putcol_staged", "putcol_staged_ism", "putcol_replaced"}


@pytest.mark.parametrize("case", CASES)
def test_killed_at_every_call_leaves_old_or_new(tmp_path, case):
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), SHIM) if p)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.dirname(tavorine.__file__), env.get("PYTHONPATH")] if p)
    run = subprocess.run([sys.executable, RUNNER, str(tmp_path), case], env=env, capture_output=True, text=True,
                         timeout=300)
    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
    assert run.returncode == 0 and len(lines) == 1, run.stderr[-2000:]
    result = json.loads(lines[0])
    assert result["calls"] > 0, result
    assert result["bad"] == [], result
    assert result["old"] > 0, result
    # The road the case is there for is taken: a kill came while the journal kept a
    # replaced file by a link.
    assert result["linked"] > 0 or case not in LINKING, result
