"""Loading the library and the models: what is found where, and clear exceptions for a missing
library, a library without the six functions and a bad model folder; errors of the library's
calls; the module's own silence."""

import ctypes.util
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import framelens
from conftest import CONFIG

SIX_FUNCTIONS = "initialize, initcam, updatecam, detect, detect_face, detect_parking_lot"


def load_error(path):
    with pytest.raises(framelens.LibraryError) as raised:
        framelens.Library(path)
    assert isinstance(raised.value, OSError)
    return str(raised.value)


def test_a_missing_library_is_named(tmp_path):
    missing = tmp_path / "libframelens.so"
    assert load_error(missing) == f"cannot load the framelens library {missing}: no such file"


def test_a_file_that_is_no_library_is_named(tmp_path):
    fake = tmp_path / "libframelens.so"
    fake.write_text("not a shared object")
    message = load_error(str(fake))
    assert message.startswith(f"cannot load the framelens library {fake}: ")


def test_a_library_without_the_six_functions_is_refused_by_naming_them():
    path = CONFIG["library_without_functions"]
    assert load_error(path) == (f"the library {path} lacks the functions {SIX_FUNCTIONS} "
                                "(is it a framelens library?)")


def test_a_library_lacking_one_function_is_refused_by_naming_it():
    if not CONFIG.get("fake_incomplete_library"):
        pytest.skip("the stand-in libraries are built with the host program's tests only")
    assert "lacks the function detect_parking_lot " in load_error(CONFIG["fake_incomplete_library"])


def test_without_a_path_the_library_next_to_the_module_is_loaded():
    library = framelens.Library()
    assert library.path == pathlib.Path(CONFIG["module_dir"]) / "libframelens.so"
    assert os.path.samefile(library.path, CONFIG["library"])
    assert repr(library) == f"framelens.Library('{library.path}')"


def run_python(code, module_dir):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    environment["PYTHONPATH"] = str(module_dir)
    return subprocess.run([sys.executable, "-c", code], env=environment, cwd=module_dir,
                          capture_output=True, text=True, timeout=120)


def test_a_module_without_a_library_beside_it_says_where_it_looked(tmp_path):
    if ctypes.util.find_library("framelens"):
        pytest.skip("a framelens library is installed where the system's search finds it")
    module = pathlib.Path(framelens.__file__)
    shutil.copy(module, tmp_path)
    completed = run_python(
        "import framelens\n"
        "try:\n    framelens.Library()\n"
        "except framelens.LibraryError as error:\n    print(error)\n", tmp_path)
    assert completed.returncode == 0, completed.stderr
    message = completed.stdout
    assert "cannot find the framelens library" in message
    assert str(tmp_path / "libframelens.so") in message
    assert 'give its path: framelens.Library("/path/to/libframelens.so")' in message

    shutil.copy(CONFIG["library"], tmp_path / "libframelens.so")
    completed = run_python("import framelens\nprint(framelens.Library().path)", tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split("\n")[-2] == str(tmp_path / "libframelens.so")


MISSING_MODELS = [
    pytest.param({"objects": True}, ["cfg/yolov4.cfg", "yolov4.weights"], id="objects"),
    pytest.param({"tracking": True}, ["cfg/yolov4.cfg", "yolov4.weights"], id="tracking"),
    pytest.param({"faces": True}, ["scrfd_2.5g_bnkps_shape640x640.onnx"], id="faces"),
    pytest.param({"parking": True}, ["parking_lot.onnx"], id="parking"),
]


@pytest.mark.parametrize("analyses, files", MISSING_MODELS)
def test_a_model_folder_without_the_files_names_each_missing_one(library, camera_id, tmp_path,
                                                                 analyses, files):
    folder = tmp_path / "no-models"
    with pytest.raises(framelens.ModelLoadError) as raised:
        library.camera(camera_id(), model_folder=folder, **analyses)
    message = str(raised.value)
    for name in files:
        assert f"model file {folder / name} (model_folder, for " in message
        assert name in message.split("the model folder must hold ")[1]


@pytest.mark.parametrize("analyses, files", MISSING_MODELS)
def test_models_the_library_cannot_load_raise_model_load_error(library, camera_id, tmp_path,
                                                               capfd, analyses, files):
    for name in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("[net]\nwidth=-1\n" if name.endswith(".cfg") else "garbage")
    with pytest.raises(framelens.ModelLoadError, match=r"could not load the models from .*"
                       r"\(updatecam returned -1; its own line is on standard output\)"):
        library.camera(camera_id(), model_folder=tmp_path, **analyses)
    assert "error updatecam" in capfd.readouterr().out
    assert pathlib.Path.cwd() != tmp_path


def test_the_current_directory_is_restored_after_loading_from_a_model_folder(
        fake_library, fake_model_folder, camera_id):
    before = os.getcwd()
    fake_library.camera(camera_id(), objects=True, model_folder=fake_model_folder)
    assert os.getcwd() == before


@pytest.mark.parametrize("entry_point, call", [
    ("detect", lambda camera, frame: camera.detect(frame)),
    ("detect_face", lambda camera, frame: camera.detect_faces(frame)),
    ("detect_parking_lot", lambda camera, frame: camera.detect_parking(frame)),
])
def test_an_error_of_the_library_raises_analysis_error(fake_library, fake_model_folder, camera_id,
                                                       monkeypatch, entry_point, call):
    camera = fake_library.camera(camera_id(), objects=True, faces=True, parking=True,
                                 model_folder=fake_model_folder)
    monkeypatch.setenv("FAKE_FRAMELENS_FAIL", entry_point)
    with pytest.raises(framelens.AnalysisError, match=f"^{entry_point} failed: scripted failure$"):
        call(camera, np.zeros((40, 60, 3), np.uint8))


def test_tracked_objects_carry_their_unpacked_track(fake_library, fake_model_folder, camera_id):
    frame = np.zeros((40, 80, 3), np.uint8)
    tracked = fake_library.camera(camera_id(), tracking=True, model_folder=fake_model_folder)
    assert tracked.objects and tracked.tracking
    person, knife = tracked.detect(frame)
    assert (person.class_name, person.track_id, person.raw_track_id) == ("person", 1, 1)
    # class 43 packs to 43 * 100000000 + 2, which wraps modulo 2**32
    assert (knife.class_name, knife.track_id, knife.raw_track_id) == ("knife", 2, 4300000002 % 2**32)
    assert knife.confidence == 0.5
    untracked = fake_library.camera(camera_id(), objects=True, model_folder=fake_model_folder)
    assert [d.track_id for d in untracked.detect(frame)] == [None, None]


def test_faces_carry_landmarks_size_and_track(fake_library, fake_model_folder, camera_id):
    camera = fake_library.camera(camera_id(), faces=True, model_folder=fake_model_folder)
    frame = np.zeros((120, 160, 3), np.uint8)
    assert camera.detect_faces(frame, track=True) == []  # the stand-in reports a track later
    (face,) = camera.detect_faces(frame, track=True)
    assert face.name == "10-12-30-12-20-25_40-40"
    assert face.landmarks == ((10, 12), (30, 12), (20, 25)) and face.size == (40, 40)
    assert face.track_id == 7 and face.jpeg.startswith(b"\xff\xd8")
    assert camera.detect_faces(frame, min_size=(41, 0)) == []
    with pytest.raises(ValueError, match=r"min_size .* not \(-1, 0\)"):
        camera.detect_faces(frame, min_size=(-1, 0))


def test_release_detector_leaves_detect_without_objects(fake_library, fake_model_folder, camera_id):
    camera = fake_library.camera(camera_id(), objects=True, parking=True,
                                 model_folder=fake_model_folder)
    frame = np.zeros((40, 80, 3), np.uint8)
    assert len(camera.detect(frame)) == 2
    camera.release_detector()
    assert not camera.objects and camera.detect(frame) == []
    assert len(camera.detect_parking(frame)) == 2


def test_the_module_prints_nothing_of_its_own():
    completed = run_python(
        "import numpy, framelens\n"
        f"library = framelens.Library({CONFIG['library']!r})\n"
        "camera = library.camera(3)\n"
        "frame = numpy.zeros((48, 64, 3), numpy.uint8)\n"
        "assert camera.detect(frame) == [] and camera.detect_faces(frame) == []\n"
        "assert camera.detect_parking(frame) == []\n"
        "camera.release_detector()\n"
        "try:\n    camera.detect(numpy.zeros((2, 2), float))\nexcept TypeError:\n    pass\n",
        CONFIG["module_dir"])
    assert completed.returncode == 0, completed.stderr
    assert (completed.stdout, completed.stderr) == ("", "")
