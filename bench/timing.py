"""Best-of timings shared by the bench scripts: the machine is shared, so the minimum of
several runs is the figure least disturbed by other load."""
import sys
import time


def best(fn, repeats, setup=None):
    """The shortest of `repeats` timed calls of fn(); setup() runs untimed before each."""
    shortest = float("inf")
    for _ in range(repeats):
        if setup:
            setup()
        start = time.perf_counter()
        fn()
        shortest = min(shortest, time.perf_counter() - start)
    return shortest


def best_each(fns, repeats):
    """The shortest time of each function, run in turn so that load changes meet them all."""
    times = [float("inf")] * len(fns)
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            times[i] = min(times[i], time.perf_counter() - start)
    return times


def raster_from_argv(default_repeats, default_size=4096):
    """SIZE and R from the command line (argv[1], argv[2]), and a SIZE x SIZE float32
    raster of normal values with its size in MiB: (size, repeats, data, mib)."""
    import numpy as np

    size = int(sys.argv[1]) if len(sys.argv) > 1 else default_size
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else default_repeats
    data = np.random.default_rng(1).standard_normal((size, size), dtype=np.float32)
    return size, repeats, data, data.nbytes / 2**20


def option_from(args, name):
    """The value after the option `name` (None when absent), both taken out of the list
    `args`."""
    if name not in args:
        return None
    at = args.index(name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def directory_from(args):
    """The directory after --dir (None when absent), taken out of the list `args`."""
    return option_from(args, "--dir")


def peak_run(args, peak_child):
    """Whether the command line asks for one peak measurement (--peak SIDE CASE PATH, a
    run the script starts of itself in a fresh process); peak_child(SIDE, CASE, PATH) then
    makes it."""
    if not args or args[0] != "--peak":
        return False
    peak_child(*args[1:4])
    return True


def sizes_and_repeats(argv, default_sizes, default_repeats=5):
    """The sizes given on the command line (the defaults when none) and the count after
    --repeats (the default when absent)."""
    args = list(argv)
    repeats = option_from(args, "--repeats")
    return [int(a) for a in args] or list(default_sizes), default_repeats if repeats is None else int(repeats)


# Source of peak(): the high-water mark of the resident size of the process that runs it,
# for scripts run in a fresh interpreter. (ru_maxrss would do, but Linux carries it over
# from the parent across exec.) Writing 5 to /proc/self/clear_refs resets the mark.
PEAK = r"""
def peak():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
"""
