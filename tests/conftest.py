import os
import sys


def pytest_configure(config):
    # Tests run against the module built in ./build (or $TAVORINE_BUILD_DIR) when present,
    # otherwise against the installed one.
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.join(here, os.environ.get("TAVORINE_BUILD_DIR", "build"), "python")
    if os.path.isdir(build) and build not in sys.path:
        sys.path.insert(0, build)
