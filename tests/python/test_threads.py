"""Python threads on several cameras at once: the same results as the same calls made one after
the other, and the GIL released while the library works."""

import threading
import time

import cv2
import numpy as np
import pytest

from conftest import WALKING_CLIP

CAMERAS = 4


def walking_frames(media, count):
    capture = cv2.VideoCapture(str(media / WALKING_CLIP))
    frames = []
    while len(frames) < count:
        ok, frame = capture.read()
        assert ok, f"{WALKING_CLIP} has fewer than {count} frames"
        frames.append(frame)
    return frames


def analyse_all(camera, frames, analyses):
    results = []
    for frame in frames:
        results.append(tuple(analysis(camera, frame) for analysis in analyses))
    return results


def run_at_once(work):
    """Runs each callable on its own thread, all released together; returns results and wall time."""
    results = [None] * len(work)
    errors = []
    start = threading.Barrier(len(work) + 1)

    def run(index):
        start.wait()
        try:
            results[index] = work[index]()
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(work))]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    wall = time.perf_counter() - began
    if errors:
        raise errors[0]
    return results, wall


def run_one_after_another(work):
    began = time.perf_counter()
    results = [task() for task in work]
    return results, time.perf_counter() - began


EVERY_ANALYSIS = (
    lambda camera, frame: camera.detect(frame),
    lambda camera, frame: camera.detect_faces(frame),
    lambda camera, frame: camera.detect_parking(frame),
)


def test_four_threads_on_four_cameras_give_the_results_of_one_after_another(
        library, model_folder, media, camera_id):
    frames = walking_frames(media, 12)
    # Each camera its own stretch of the clip, so that a mix-up between cameras shows.
    stretches = [frames[i * 2:i * 2 + 6] for i in range(CAMERAS)]

    def work_on_new_cameras():
        cameras = [library.camera(camera_id(), tracking=True, faces=True, parking=True,
                                  model_folder=model_folder) for _ in range(CAMERAS)]
        return [lambda c=c, s=s: analyse_all(c, s, EVERY_ANALYSIS)
                for c, s in zip(cameras, stretches)]

    sequential, _ = run_one_after_another(work_on_new_cameras())
    concurrent, _ = run_at_once(work_on_new_cameras())
    assert concurrent == sequential
    assert all(any(objects for objects, _, _ in camera) for camera in sequential)
    assert any(faces for camera in sequential for _, faces, _ in camera)
    assert sequential[0] != sequential[1]


def test_the_gil_is_released_while_the_library_detects(fake_library, fake_model_folder, camera_id,
                                                       monkeypatch):
    # The stand-in sleeps in detect: with the GIL held the four calls would take turns.
    delay = 0.3
    monkeypatch.setenv("FAKE_FRAMELENS_DELAY_MS", str(int(delay * 1000)))
    cameras = [fake_library.camera(camera_id(), objects=True, model_folder=fake_model_folder)
               for _ in range(CAMERAS)]
    frame = np.zeros((48, 64, 3), np.uint8)
    results, wall = run_at_once([lambda c=c: c.detect(frame) for c in cameras])
    assert all(len(found) == 2 for found in results)
    assert wall < 0.5 * CAMERAS * delay, f"{CAMERAS} calls of {delay} s took {wall:.2f} s"


def test_four_cameras_detect_at_once_in_well_under_the_time_of_one_after_another(
        library, model_folder, media, camera_id):
    # One OpenCV thread per call, so that calls can only gain time by running side by side;
    # the best of five rounds of each, alternating, so that a busy moment of the machine does
    # not decide.
    frames = walking_frames(media, 6)
    cameras = [library.camera(camera_id(), tracking=True, model_folder=model_folder)
               for _ in range(CAMERAS)]
    work = [lambda c=c: [c.detect(frame) for frame in frames] for c in cameras]
    threads_before = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        run_at_once(work)  # lets the library load a network instance per concurrent caller
        sequential_times, concurrent_times = [], []
        for _ in range(5):
            sequential_times.append(run_one_after_another(work)[1])
            concurrent_times.append(run_at_once(work)[1])
    finally:
        cv2.setNumThreads(threads_before)
    sequential, concurrent = min(sequential_times), min(concurrent_times)
    assert concurrent < 0.7 * sequential, (
        f"{CAMERAS} cameras at once took {concurrent:.3f} s, one after another {sequential:.3f} s "
        f"(rounds: {concurrent_times} / {sequential_times})")
