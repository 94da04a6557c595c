"""Fixtures of the Python module's tests.

The build writes python-tests.json (the module's folder, the library, the framelens program,
the stand-in libraries and the shared models and media folder); FRAMELENS_PYTHON_TEST_CONFIG
names it, else build/python-tests.json of this checkout is used. FRAMELENS_SHARED_DIR replaces
the shared folder, as for the C++ tests.
"""

import itertools
import json
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def _load_config():
    path = pathlib.Path(os.environ.get("FRAMELENS_PYTHON_TEST_CONFIG", REPO / "build" / "python-tests.json"))
    if not path.is_file():
        raise pytest.UsageError(f"{path} not found: build the project first (scripts/test.sh)")
    config = json.loads(path.read_text())
    if os.environ.get("FRAMELENS_SHARED_DIR"):
        config["shared_dir"] = os.environ["FRAMELENS_SHARED_DIR"]
    return config


CONFIG = _load_config()
sys.path.insert(0, CONFIG["module_dir"])

import framelens  # noqa: E402  (the module of this build, from the path above)

# Names the library opens, and the shared sample models laid out under them.
MODEL_LAYOUT = {
    "cfg/yolov4.cfg": "yolo-fastest-1.1-xl.cfg",
    "yolov4.weights": "yolo-fastest-1.1-xl.weights",
    "scrfd_2.5g_bnkps_shape640x640.onnx": "scrfd_2.5g_bnkps_shape640x640.onnx",
    "parking_lot.onnx": "yolox_nano_yolov6io_416.onnx",
}
WALKING_CLIP = "faces_walking_intel_mjpg.avi"

_camera_ids = itertools.count(1000)


@pytest.fixture(scope="session")
def config():
    return CONFIG


@pytest.fixture(scope="session")
def shared_dir():
    path = pathlib.Path(CONFIG["shared_dir"])
    missing = [name for name in MODEL_LAYOUT.values() if not (path / "models" / name).is_file()]
    if missing or not (path / "media").is_dir():
        pytest.skip(f"the shared models and media are not in {path} (missing: "
                    f"{', '.join(missing) or 'media/'}); set FRAMELENS_SHARED_DIR")
    return path


@pytest.fixture(scope="session")
def media(shared_dir):
    return shared_dir / "media"


@pytest.fixture(scope="session")
def model_folder(shared_dir, tmp_path_factory):
    """A folder holding the shared sample models under the library's names, as a user lays it out."""
    folder = tmp_path_factory.mktemp("models")
    for name, source in MODEL_LAYOUT.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).symlink_to(shared_dir / "models" / source)
    return folder


@pytest.fixture(scope="session")
def library():
    return framelens.Library(CONFIG["library"])


@pytest.fixture
def camera_id():
    """A camera id no other test has used in this process (the library keeps every camera)."""
    return lambda: next(_camera_ids)


@pytest.fixture(scope="session")
def fake_library():
    if not CONFIG.get("fake_library"):
        pytest.skip("the stand-in library is built with the host program's tests only")
    return framelens.Library(CONFIG["fake_library"])


@pytest.fixture(scope="session")
def fake_model_folder(tmp_path_factory):
    """Model files for the stand-in library, which only opens them."""
    folder = tmp_path_factory.mktemp("fake-models")
    for name in MODEL_LAYOUT:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text("stand-in model\n")
    return folder


def run_program(args, cwd):
    """Runs the framelens program; returns its results.jsonl lines and its output folder."""
    if not CONFIG.get("program"):
        pytest.skip("the framelens program is not built (FRAMELENS_BUILD_APP=OFF)")
    pathlib.Path(cwd).mkdir(parents=True, exist_ok=True)
    out = pathlib.Path(cwd) / "program-out"
    completed = subprocess.run([CONFIG["program"], "--out", str(out), *map(str, args)],
                               cwd=cwd, capture_output=True, text=True, timeout=600)
    assert completed.returncode == 0, f"framelens {args} failed:\n{completed.stderr}"
    lines = [json.loads(line) for line in (out / "results.jsonl").read_text().splitlines()]
    return lines, out
