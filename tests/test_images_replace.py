"""Image writes that replace what stands at their path: tofits replaces only a regular
file (a symbolic link's target), never a device, FIFO, socket or directory, and sweeps
the temporaries of killed writers; saveas and image creation publish a complete table or
nothing, even when the writer is killed."""
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import tavorine
from tavorine import images


def pattern(shape):
    return (np.arange(np.prod(shape), dtype=np.float32).reshape(shape) % 1009) + 1.0


@pytest.fixture
def small(tmp_path):
    im = images.image(str(tmp_path / "small.im"), shape=[3, 4])
    im.putdata(pattern([3, 4]))
    return im


def make_node(path, kind):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # what /dev/null is
        except PermissionError:
            pytest.skip("making a device node needs privileges")
    elif kind == "socket":
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        return server
    else:
        os.mkdir(path)
    return None


@pytest.mark.parametrize("kind,shown", [("fifo", "a FIFO"), ("device", "a character device"),
                                        ("socket", "a socket"), ("directory", "a directory")])
def test_tofits_refuses_what_is_not_a_regular_file(tmp_path, small, kind, shown):
    target = str(tmp_path / "node")
    keep = make_node(target, kind)
    before = os.lstat(target)
    with pytest.raises(RuntimeError, match=f"cannot create FITS: .*node is {shown}, not a regular file"):
        small.tofits(target)
    after = os.lstat(target)
    assert (after.st_ino, stat.S_IFMT(after.st_mode)) == (before.st_ino, stat.S_IFMT(before.st_mode))
    assert [n for n in os.listdir(tmp_path) if "tavorine" in n] == []
    if keep is not None:
        keep.close()


def test_tofits_follows_a_link_and_replaces_its_target(tmp_path, small):
    real = tmp_path / "real.fits"
    real.write_bytes(b"old")
    link = tmp_path / "link.fits"
    link.symlink_to(real)
    small.tofits(str(link))
    assert link.is_symlink()
    np.testing.assert_array_equal(images.image(str(real)).getdata(), pattern([3, 4]))
    (tmp_path / "dangling.fits").symlink_to(tmp_path / "nowhere" / "x.fits")
    with pytest.raises(RuntimeError, match="cannot create FITS: a symbolic link to nothing"):
        small.tofits(str(tmp_path / "dangling.fits"))


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_temporaries_of_gone_writers_are_swept(tmp_path, small):
    gone = dead_pid()
    stale_file = tmp_path / f".out.fits.tavorine-fits-{gone}-3"
    stale_file.write_bytes(b"partial")
    stale_table = tmp_path / f".out.im.tavorine-image-{gone}-4"
    (stale_table / "logtable").mkdir(parents=True)
    live = tmp_path / f".out.fits.tavorine-fits-{os.getppid()}-5"  # a writer still running
    live.write_bytes(b"busy")
    small.tofits(str(tmp_path / "out.fits"))
    assert not stale_file.exists() and stale_table.exists() and live.exists()
    small.saveas(str(tmp_path / "out.im"))
    assert not stale_table.exists() and live.exists()


# Writes the image to the target with the named method, again and again until killed.
WRITER = """
import sys
from tavorine import images
source = images.image(sys.argv[1])
write = getattr(source, sys.argv[3])
print("ready", flush=True)
while True:
    write(sys.argv[2])
"""


@pytest.mark.parametrize("method,name,remove", [("saveas", "copy.im", shutil.rmtree), ("tofits", "copy.fits", os.remove)])
def test_writer_killed_at_any_moment_leaves_the_old_image_the_new_one_or_nothing(tmp_path, method, name, remove):
    shape = [256, 512]
    source = str(tmp_path / "source.im")
    images.image(source, shape=shape).putdata(pattern(shape))
    target = str(tmp_path / name)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    rng = random.Random(46)
    for attempt in range(10):
        existed = attempt % 2 == 1
        if existed:
            getattr(images.image(source), method)(target)
        writer = subprocess.Popen([sys.executable, "-c", WRITER, source, target, method], stdout=subprocess.PIPE,
                                  env=env)
        assert writer.stdout.readline().strip() == b"ready"
        time.sleep(rng.uniform(0.0, 0.3))
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
        # An image at the path is a whole one (old or new: the same raster); none only
        # when there was none before.
        if os.path.exists(target):
            np.testing.assert_array_equal(images.image(target).getdata(), pattern(shape), err_msg=str(attempt))
            remove(target)
        else:
            assert not existed, attempt
    # What the killed writers left beside the target goes with the next write there.
    getattr(images.image(source), method)(target)
    assert [n for n in os.listdir(tmp_path) if "tavorine" in n] == []


def tree_digest(root):
    """Every entry under root with the bytes of each file: equal digests, nothing changed."""
    import hashlib
    found = {}
    for here, dirs, files in os.walk(root):
        dirs.sort()
        for name in dirs:
            found[os.path.relpath(os.path.join(here, name), root)] = "dir"
        for name in sorted(files):
            path = os.path.join(here, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return found


def measurement_set(path):
    from tavorine import tables
    tables.default_ms(path, tabdesc={"_keywords_": {}}).close()
    with open(os.path.join(path, "table.info"), "w") as f:
        f.write("Type = Measurement Set\nSubType = \nReadme of another program\n")


def plain_table(path):
    from tavorine import tables
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=3).close()


def info_only(type_line):
    def make(path):
        plain_table(path)
        with open(os.path.join(path, "table.info"), "w") as f:
            f.write(type_line)
    return make


def plain_directory(path):
    os.mkdir(path)
    with open(os.path.join(path, "notes.txt"), "w") as f:
        f.write("mine")


@pytest.mark.parametrize("make,holds", [
    (measurement_set, 'a table of type "Measurement Set"'),
    (info_only("Type = Skycatalog\n"), 'a table of type "Skycatalog"'),
    (info_only("SubType = Image\n"), "a table.info without a Type line"),
    (plain_table, "a table without table.info"),
    (plain_directory, "a directory that is no table"),
])
@pytest.mark.parametrize("how", ["create", "saveas"])
def test_only_an_image_table_is_replaced(tmp_path, small, make, holds, how):
    target = str(tmp_path / "other")
    make(target)
    before = tree_digest(target)
    with pytest.raises(RuntimeError) as refused:
        if how == "create":
            images.image(target, shape=[2, 2])
        else:
            small.saveas(target)
    assert str(refused.value) == f"{target}: cannot replace existing image: it holds {holds}, not an image table"
    assert tree_digest(target) == before
    assert [n for n in os.listdir(tmp_path) if "tavorine" in n] == []
    # overwrite=False refuses whatever stands there, as before.
    with pytest.raises(RuntimeError, match="already exists and should not be overwritten"):
        images.image(target, shape=[2, 2], overwrite=False)
    assert tree_digest(target) == before


@pytest.mark.parametrize("how", ["create", "saveas"])
def test_an_image_table_is_replaced(tmp_path, small, how):
    target = str(tmp_path / "old.im")
    images.image(target, shape=[5, 5]).putdata(np.ones((5, 5)))
    if how == "create":
        images.image(target, shape=[2, 2])
        assert images.image(target).shape() == (2, 2)
    else:
        small.saveas(target)
        np.testing.assert_array_equal(images.image(target).getdata(), pattern([3, 4]))
    with pytest.raises(RuntimeError, match="already exists and should not be overwritten"):
        images.image(target, shape=[2, 2], overwrite=False)
