"""The module gives the records the framelens program gives, frame by frame, on the same media
with the same models: objects, face names and JPEG bytes, vehicles."""

import cv2
import pytest

from conftest import WALKING_CLIP, run_program

# media file, analyses, fewest objects / faces / vehicles the whole run must hold.
CASES = [
    pytest.param("dog.jpg", {"objects": True, "faces": True, "parking": True}, (2, 0, 1), id="dog"),
    pytest.param("faces_8_children.jpg", {"objects": True, "faces": True, "parking": True},
                 (8, 8, 1), id="children"),
    pytest.param(WALKING_CLIP, {"tracking": True, "faces": True, "track_faces": True,
                                "parking": True}, (40, 40, 40), id="walking-tracked"),
]

PROGRAM_FLAGS = {"objects": "--objects", "tracking": "--track", "faces": "--faces",
                 "track_faces": "--track-faces", "parking": "--parking"}


def read_frames(path):
    if path.suffix == ".jpg":
        return [cv2.imread(str(path), cv2.IMREAD_COLOR)]
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            return frames
        frames.append(frame)


def program_records(line, out):
    objects = [(o["box"]["x"], o["box"]["y"], o["box"]["width"], o["box"]["height"],
                o["confidence"], o["class_id"], o["class"], o.get("track_id"), o["raw_track_id"])
               for o in line.get("objects", [])]
    faces = [((out / f["snapshot"]).read_bytes(), f["name"],
              tuple((p["x"], p["y"]) for p in f["landmarks"]),
              (f["size"]["width"], f["size"]["height"]), f["track_id"])
             for f in line.get("faces", [])]
    vehicles = [(v["box"]["x"], v["box"]["y"], v["box"]["width"], v["box"]["height"], v["kind"])
                for v in line.get("vehicles", [])]
    return objects, faces, vehicles


@pytest.mark.parametrize("media_name, analyses, fewest", CASES)
def test_records_equal_the_programs(media, model_folder, library, camera_id, tmp_path,
                                    media_name, analyses, fewest):
    source = media / media_name
    flags = [PROGRAM_FLAGS[name] for name, on in analyses.items() if on]
    lines, out = run_program(["--models", model_folder, *flags, source], cwd=tmp_path)

    camera = library.camera(camera_id(), objects=analyses.get("objects", False),
                            tracking=analyses.get("tracking", False), faces=analyses["faces"],
                            parking=analyses["parking"], model_folder=model_folder)
    frames = read_frames(source)
    assert len(frames) == len(lines)
    totals = [0, 0, 0]
    for index, (frame, line) in enumerate(zip(frames, lines)):
        assert line["frame"] == index
        expected = program_records(line, out)
        objects = [tuple(d) for d in camera.detect(frame)]
        faces = [tuple(f) for f in camera.detect_faces(frame, track=analyses.get("track_faces", False))]
        vehicles = [tuple(v) for v in camera.detect_parking(frame)]
        assert objects == expected[0], f"objects of frame {index}"
        assert [f[1:] for f in faces] == [f[1:] for f in expected[1]], f"faces of frame {index}"
        assert [f[0] for f in faces] == [f[0] for f in expected[1]], f"snapshot JPEGs of frame {index}"
        assert vehicles == expected[2], f"vehicles of frame {index}"
        for i, found in enumerate((objects, faces, vehicles)):
            totals[i] += len(found)
    assert all(total >= least for total, least in zip(totals, fewest)), totals
    if analyses.get("tracking"):
        assert {o[7] for line in lines for o in program_records(line, out)[0]} - {0}
