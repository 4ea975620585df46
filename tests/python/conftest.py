import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ZQ_BUILD_DIR", ROOT / "build" / "dev"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD
# Tests import the package staged in the build tree, not an installed copy.
sys.path.insert(0, str(BUILD))
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(BUILD)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
