"""scripts/get-models.sh with scripts/sample-models.manifest and a local folder as the mirror: the
shared sample models copied and checked, a second run that copies nothing, a bad copy in the
folder refused, and a file without a published address named when there is no mirror. Nothing
is fetched from the network."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "get-models.sh"
MANIFEST = ROOT / "scripts" / "sample-models.manifest"
SHARED = pathlib.Path(os.environ.get("FRAMELENS_SHARED_DIR", ROOT.parent / "shared")) / "models"


def manifest_names():
    return [line.split()[1] for line in MANIFEST.read_text().splitlines()
            if line.strip() and not line.startswith("#")]


pytestmark = pytest.mark.skipif(
    not all((SHARED / name).is_file() for name in manifest_names()),
    reason=f"needs the shared sample models in {SHARED} (set FRAMELENS_SHARED_DIR)")


def run_script(*args):
    env = {key: value for key, value in os.environ.items() if key != "FRAMELENS_MODELS_MIRROR"}
    return subprocess.run(["bash", str(SCRIPT), "--program", "none", *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


@pytest.fixture
def folder(tmp_path):
    """A copy of the sample models, as a user would carry it to a machine without internet."""
    copy = tmp_path / "carried"
    shutil.copytree(SHARED, copy)
    return copy


def test_the_manifest_names_every_model_of_the_shared_folder():
    models = {p.name for p in SHARED.iterdir() if p.suffix in (".cfg", ".weights", ".onnx", ".names")}
    assert models == set(manifest_names())


def test_a_local_folder_mirror_gives_the_sample_models_checked(tmp_path, folder):
    models = tmp_path / "shared" / "models"
    first = run_script("--manifest", MANIFEST, "--mirror", folder, models)
    assert first.returncode == 0, first.stderr
    names = manifest_names()
    assert f"all {len(names)} files are in {models} and checked" in first.stderr
    for name in names:
        assert (models / name).read_bytes() == (SHARED / name).read_bytes(), name
    assert not list(models.rglob("*.part"))

    second = run_script("--manifest", MANIFEST, "--mirror", f"{folder}/", models)
    assert second.returncode == 0, second.stderr
    assert "fetching" not in second.stderr
    assert second.stderr.count("present and checked; nothing to do") == len(names)


def test_a_bad_copy_in_the_folder_is_refused_and_named(tmp_path, folder):
    name = "yolo-fastest-1.1-xl.weights"
    data = bytearray((folder / name).read_bytes())
    data[4096] ^= 0xFF  # same size, other bytes
    (folder / name).chmod(0o644)
    (folder / name).write_bytes(bytes(data))
    models = tmp_path / "models"
    result = run_script("--manifest", MANIFEST, "--mirror", folder, models)
    assert result.returncode == 1, result.stderr
    assert f"{name}: DELETED: the download sha256" in result.stderr
    assert f"failed: {name} (did not match)" in result.stderr
    assert not (models / name).exists() and not (models / (name + ".part")).exists()
    assert (models / "yolo-fastest-1.1-xl.cfg").is_file()


def test_without_a_mirror_a_file_with_no_published_address_is_named(tmp_path):
    only_unpublished = tmp_path / "unpublished.manifest"
    only_unpublished.write_text("".join(
        line + "\n" for line in MANIFEST.read_text().splitlines()
        if line.startswith("main ") and line.split()[-1] == "-"))
    assert only_unpublished.read_text(), "the manifest has no file without an address"
    models = tmp_path / "models"
    result = run_script("--manifest", only_unpublished, models)
    assert result.returncode == 1, result.stderr
    assert "yolox_nano_yolov6io_416.onnx: NOT FETCHED: it has no published address; give --mirror" \
        in result.stderr
    assert not (models / "yolox_nano_yolov6io_416.onnx").exists()


def test_a_mirror_that_is_neither_an_address_nor_a_folder_is_a_usage_error(tmp_path):
    result = run_script("--manifest", MANIFEST, "--mirror", tmp_path / "absent", tmp_path / "m")
    assert result.returncode == 2, result.stderr
    assert "expected an http:// or https:// address or an existing folder" in result.stderr
