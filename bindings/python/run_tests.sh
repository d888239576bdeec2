#!/bin/sh
# Runs the Python bindings' pytest suite with the first Python 3.8 or later that has pytest: the
# python3 first on PATH may be a pyenv or virtualenv interpreter without it. Extra arguments go to
# pytest. NODRA_LIBRARY names the library under test.
here=$(cd "$(dirname "$0")" && pwd)
tried=""
for python in python3 /usr/bin/python3 /usr/local/bin/python3 python; do
    command -v "$python" >/dev/null 2>&1 || continue
    tried="$tried $python"
    if "$python" -c 'import sys, pytest; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
        echo "Python: $(command -v "$python") ($("$python" --version 2>&1))"
        PYTHONDONTWRITEBYTECODE=1 exec "$python" -m pytest -p no:cacheprovider -q \
            --rootdir "$here" "$here/tests" "$@"
    fi
done
echo "no Python 3.8 or later with pytest (tried:${tried:- none}); install it: apt-get install python3-pytest" >&2
exit 1
