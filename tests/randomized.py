"""The settings of the randomized differential tests: seeded and derandomized, so that a
run is the same run on every machine and a failure is met again by running it again, with
no example database kept between runs. A test names the examples it takes in an ordinary
build; under the sanitizers (whose runtime ./run-tests preloads) each example costs several
times as much, so a fifth of them is taken there."""
import os

from hypothesis import HealthCheck, settings

UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")


def budget(examples):
    """Hypothesis settings for a test of `examples` examples in an ordinary build."""
    count = max(10, examples // 5) if UNDER_SANITIZER else examples
    return settings(max_examples=count, derandomize=True, database=None, deadline=None,
                    print_blob=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])
