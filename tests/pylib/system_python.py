"""Imported first by the scripts that measure sound. Their measures need
numpy, which scripts/install-deps.sh installs for the system's python; a
python earlier on PATH may lack it, and then the script starts again under
/usr/bin/python3 with the same arguments."""
import os
import sys

try:
    import numpy  # noqa: F401
except ImportError:
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise
