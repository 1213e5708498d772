import sys

import buildtree


def pytest_configure(config):
    # Tests run against the module built in ./build (or $TAVORINE_BUILD_DIR) when present,
    # otherwise against the installed one; see buildtree.py.
    if buildtree.present() and buildtree.PYTHON_DIR not in sys.path:
        sys.path.insert(0, buildtree.PYTHON_DIR)
