"""A flush that fails at any of its file-changing calls (the call returns ENOSPC, EIO or
EDQUOT, as a full disk or a failing device makes it, and the writer goes on) keeps every
edit: another process reads the table as it was (or as the edits make it, when the flush
had committed before the failure), the writer still reads its edits, and a later flush
writes them. Every road of a flush is run with an error at each of its calls, in turn:
patches in place (cells put one by one among them), writes into holes, growth and
appends, whole-file replacements, the full rewrite (rows removed, columns added and
removed, many rows appended, a shapeless tiled column laid out anew for its first real
cell, a damaged tiled cube written anew, and rows removed, cells put, rows added and a
keyword, all in one flush), keywords, the TaQL statements that change or
make tables, and the calls that make or write a table or an image whole (creation over
an old table, copies, a table read from ASCII text, a MeasurementSet and its subtables,
files staged at the put, an image exported over a FITS file); many
of them also through a table opened without locking, whose flush writes no record. The
flush that giving up the lock, closing the table, a query, a sort, a TaQL query or
asking for the data managers makes first is failed the same way, and so are the puts
that stage files of their own and the playback of a dead writer's journal by the next
writer. The runs are in
tests/fault_runner.py, a subprocess with the shim testhooks/killshim.c preloaded; a few
of them, each with one reader process, keep the time down."""
import json
import os
import subprocess
import sys

import pytest

import tavorine

import buildtree

SHIM = buildtree.shim()
RUNNER = os.path.join(os.path.dirname(__file__), "fault_runner.py")

GROUPS = {
    "in place": ["putcol", "putcells", "putcolslice", "holes", "whole_file", "backup_link", "keywords"],
    "grown and rewritten": ["addrows", "rewrite_appended", "removerows", "mixed", "addcols", "removecols",
                            "standin_relayout", "cube_rebuilt"],
    "statements": ["update", "delete", "insert", "alter_add", "alter_drop", "alter_keyword", "alter_rename",
                   "alter_many", "select_into", "imaging_columns", "journal_playback"],
    "whole files": ["staged", "staged_ism", "staged_pair", "replaced", "removerows_backup_link", "staged@put", "staged_pair@put"],
    "made": ["create", "create_over", "create_table", "tablecopy", "tablecopy_deep", "tablefromascii", "default_ms"],
    "images and flushes other calls make": ["image_create", "image_replace", "image_putdata", "image_saveas",
                                            "image_tofits",
                                            "putcol@unlock", "putcol@close", "putcol@query", "putcol@sort",
                                            "putcol@select", "putcol@getdminfo"],
    "no lock": ["putcol@nolock", "putcells@nolock", "putcolslice@nolock", "staged@nolock", "keywords@nolock",
                "addrows@nolock", "removerows@nolock", "rewrite_appended@nolock", "addcols@nolock",
                "removecols@nolock", "cube_rebuilt@nolock", "mixed@nolock"],
}


@pytest.mark.parametrize("group", GROUPS)
def test_a_flush_failing_at_any_call_keeps_every_edit(tmp_path, group):
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), SHIM) if p)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.dirname(tavorine.__file__), env.get("PYTHONPATH")] if p)
    run = subprocess.run([sys.executable, RUNNER, str(tmp_path), *GROUPS[group]], env=env, capture_output=True,
                         text=True, timeout=600)
    results = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    assert run.returncode == 0 and len(results) == len(GROUPS[group]), run.stderr[-2000:]
    for result in results:
        assert result["bad"] == [], result
        if result["case"].endswith("@put"):
            # The put wrote files of its own, and whatever failed there, the flush wrote the values.
            assert result["calls"] > 0, result
        else:
            # Errors came at calls that matter: most runs failed, and the flush then kept its edits.
            assert result["failed"] > result["went_through"], result
