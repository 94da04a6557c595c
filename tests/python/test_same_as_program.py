"""The module gives the records the framelens program gives, frame by frame, on the same media
with the same models: objects, face names and JPEG bytes, vehicles."""

import datetime
import time

import cv2
import pytest

from conftest import WALKING_CLIP, run_program

# media file, analyses, fewest objects / faces / vehicles the whole run must hold.
CASES = [
    pytest.param("dog.jpg", {"objects": True, "faces": True, "parking": True}, (2, 0, 1), id="dog"),
    pytest.param("faces_8_children.jpg", {"objects": True, "faces": True, "parking": True},
                 (8, 8, 1), id="children"),
    pytest.param(WALKING_CLIP, {"tracking": True, "faces": True, "parking": True},
                 (40, 40, 40), id="walking-tracked"),
    # Face tracking goes by wall-clock time (below), so it runs alone, with the shortest gaps.
    pytest.param(WALKING_CLIP, {"faces": True, "track_faces": True, "parking": False},
                 (0, 40, 0), id="walking-faces-tracked"),
]

# The module calls the library's own face tracker; on a file the program's default is its
# source-time tracker, so it is told to use the library's too.
PROGRAM_FLAGS = {"objects": ["--objects"], "tracking": ["--track"], "faces": ["--faces"],
                 "track_faces": ["--track-faces", "--face-tracker", "library"],
                 "parking": ["--parking"]}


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


# The face tracker drops a track not matched for half a second of wall-clock time, so tracked
# faces are only comparable between runs whose face calls came closer together than that.
FACE_TRACK_EXPIRY_S = 0.5
COMPARABLE_GAP_S = 0.4
ATTEMPTS = 3


def wall_seconds(line):
    return datetime.datetime.fromisoformat(line["wall_time"].replace("Z", "+00:00")).timestamp()


def largest_gap(times):
    return max((b - a for a, b in zip(times, times[1:])), default=0.0)


def run_both(media_name, analyses, source, model_folder, library, camera_id, cwd):
    """One run of the program and one of the module; the records of each, frame by frame, and
    the largest wall-clock gap between face calls of either."""
    flags = [flag for name, on in analyses.items() if on for flag in PROGRAM_FLAGS[name]]
    # Every snapshot on disk, also with face tracking (which keeps only each track's best).
    lines, out = run_program(["--models", model_folder, "--snapshots", "all", *flags, source],
                             cwd=cwd)
    assert [line["frame"] for line in lines] == list(range(len(lines)))
    expected = [program_records(line, out) for line in lines]

    camera = library.camera(camera_id(), objects=analyses.get("objects", False),
                            tracking=analyses.get("tracking", False), faces=analyses["faces"],
                            parking=analyses["parking"], model_folder=model_folder)
    got, face_call_times = [], []
    for frame in read_frames(source):
        objects = [tuple(d) for d in camera.detect(frame)]
        face_call_times.append(time.monotonic())
        faces = [tuple(f) for f in camera.detect_faces(frame, track=analyses.get("track_faces", False))]
        vehicles = [tuple(v) for v in camera.detect_parking(frame)]
        got.append((objects, faces, vehicles))
    gap = max(largest_gap([wall_seconds(line) for line in lines]), largest_gap(face_call_times))
    return expected, got, gap


@pytest.mark.parametrize("media_name, analyses, fewest", CASES)
def test_records_equal_the_programs(media, model_folder, library, camera_id, tmp_path,
                                    media_name, analyses, fewest):
    source = media / media_name
    for attempt in range(ATTEMPTS):
        expected, got, gap = run_both(media_name, analyses, source, model_folder, library,
                                      camera_id, tmp_path / f"attempt{attempt}")
        if not analyses.get("track_faces") or gap < COMPARABLE_GAP_S:
            break
    else:
        pytest.skip(f"the machine is too busy to compare tracked faces: face calls came up to "
                    f"{gap:.2f} s apart in each of {ATTEMPTS} attempts (the tracker's expiry is "
                    f"{FACE_TRACK_EXPIRY_S} s)")
    assert len(got) == len(expected)
    totals = [0, 0, 0]
    for index, ((objects, faces, vehicles), want) in enumerate(zip(got, expected)):
        assert objects == want[0], f"objects of frame {index}"
        assert [f[1:] for f in faces] == [f[1:] for f in want[1]], f"faces of frame {index}"
        assert [f[0] for f in faces] == [f[0] for f in want[1]], f"snapshot JPEGs of frame {index}"
        assert vehicles == want[2], f"vehicles of frame {index}"
        for i, found in enumerate((objects, faces, vehicles)):
            totals[i] += len(found)
    assert all(total >= least for total, least in zip(totals, fewest)), totals
    if analyses.get("tracking"):
        assert {o[7] for frame in got for o in frame[0]} - {0}, "no object was tracked"
    if analyses.get("track_faces"):
        assert {f[4] for frame in got for f in frame[1]} - {0}, "no face was tracked"
