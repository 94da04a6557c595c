"""Frames: what the module takes (contiguous, strided views, grey, BGRA, read-only) gives the
records of the same picture as a contiguous BGR array; anything else is refused by name."""

import cv2
import numpy as np
import pytest

import framelens


def all_records(camera, frame):
    return (camera.detect(frame), camera.detect_faces(frame), camera.detect_parking(frame))


def inside_larger_image(frame):
    """frame as a view into a larger image: rows at a longer stride, an offset start."""
    height, width = frame.shape[:2]
    larger = np.full((height + 31, width + 57) + frame.shape[2:], 77, np.uint8)
    larger[13:13 + height, 29:29 + width] = frame
    return larger[13:13 + height, 29:29 + width]


def read_only(frame):
    frame = frame.copy()
    frame.flags.writeable = False
    return frame


def with_random_alpha(frame):
    bgra = cv2.cvtColor(frame, cv2.COLOR_BGR2BGRA)
    bgra[..., 3] = np.random.default_rng(7).integers(0, 256, frame.shape[:2], dtype=np.uint8)
    return bgra


def grey_of(frame):
    return cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)


# Each form and the contiguous BGR picture it must analyse like.
FORMS = [
    pytest.param(inside_larger_image, lambda f: f, id="strided-view"),
    pytest.param(lambda f: inside_larger_image(grey_of(f)),
                 lambda f: cv2.cvtColor(grey_of(f), cv2.COLOR_GRAY2BGR), id="strided-grey"),
    pytest.param(read_only, lambda f: f, id="read-only"),
    pytest.param(grey_of, lambda f: cv2.cvtColor(grey_of(f), cv2.COLOR_GRAY2BGR), id="grey"),
    pytest.param(lambda f: grey_of(f)[:, :, np.newaxis],
                 lambda f: cv2.cvtColor(grey_of(f), cv2.COLOR_GRAY2BGR), id="grey-one-channel"),
    pytest.param(with_random_alpha, lambda f: f, id="bgra"),
]


@pytest.fixture(scope="module")
def children(media):
    return cv2.imread(str(media / "faces_8_children.jpg"), cv2.IMREAD_COLOR)


@pytest.mark.parametrize("form, as_bgr", FORMS)
def test_a_frame_form_analyses_like_its_contiguous_bgr_copy(library, model_folder, camera_id,
                                                            children, form, as_bgr):
    frame = form(children)
    reference = np.ascontiguousarray(as_bgr(children))
    assert not np.shares_memory(frame, reference)
    options = dict(objects=True, faces=True, parking=True, model_folder=model_folder)
    got = all_records(library.camera(camera_id(), **options), frame)
    expected = all_records(library.camera(camera_id(), **options), reference)
    assert got == expected
    objects, faces, vehicles = expected
    assert objects and len(faces) == 8 and vehicles


NOT_ARRAYS = [
    pytest.param([[1, 2, 3]], "list", id="list"),
    pytest.param(None, "NoneType", id="none"),
    pytest.param(b"\x00" * 300, "bytes", id="bytes"),
]


@pytest.mark.parametrize("frame, type_name", NOT_ARRAYS)
def test_a_frame_that_is_no_array_raises_type_error(fake_library, camera_id, frame, type_name):
    camera = fake_library.camera(camera_id())
    for call in (camera.detect, camera.detect_faces, camera.detect_parking):
        with pytest.raises(TypeError, match=f"numpy uint8 arrays.*got an object of type {type_name}"):
            call(frame)


BAD_ARRAYS = [
    pytest.param(np.zeros((48, 64, 3), np.float32), TypeError, r"shape \(48, 64, 3\), dtype float32",
                 id="float32"),
    pytest.param(np.zeros((48, 64, 3), np.uint16), TypeError, r"shape \(48, 64, 3\), dtype uint16",
                 id="uint16"),
    pytest.param(np.zeros((48, 64, 3), np.int8), TypeError, r"shape \(48, 64, 3\), dtype int8",
                 id="int8"),
    pytest.param(np.zeros((48, 64, 2), np.uint8), ValueError, r"shape \(48, 64, 2\), dtype uint8",
                 id="two-channels"),
    pytest.param(np.zeros((48, 64, 5), np.uint8), ValueError, r"shape \(48, 64, 5\), dtype uint8",
                 id="five-channels"),
    pytest.param(np.zeros((64,), np.uint8), ValueError, r"shape \(64,\), dtype uint8", id="one-axis"),
    pytest.param(np.zeros((2, 48, 64, 3), np.uint8), ValueError,
                 r"shape \(2, 48, 64, 3\), dtype uint8", id="four-axes"),
    pytest.param(np.zeros((0, 64, 3), np.uint8), ValueError, r"empty: shape \(0, 64, 3\)", id="empty"),
    pytest.param(np.zeros((48, 64, 3), np.uint8)[:, ::2], ValueError,
                 r"strides \(192, 6, 1\) for shape \(48, 32, 3\), dtype uint8", id="every-second-pixel"),
    pytest.param(np.zeros((48, 64, 3), np.uint8)[::-1], ValueError,
                 r"strides \(-192, 3, 1\)", id="rows-backwards"),
    pytest.param(np.zeros((48, 64, 3), np.uint8)[..., ::-1], ValueError,
                 r"strides \(192, 3, -1\)", id="channels-reversed"),
    pytest.param(np.asfortranarray(np.zeros((48, 64, 3), np.uint8)), ValueError,
                 r"strides \(1, 48, 3072\)", id="fortran-order"),
]


@pytest.mark.parametrize("frame, error, message", BAD_ARRAYS)
def test_an_array_the_library_cannot_take_raises_with_its_shape_and_dtype(fake_library, camera_id,
                                                                         frame, error, message):
    camera = fake_library.camera(camera_id())
    for call in (camera.detect, camera.detect_faces, camera.detect_parking):
        with pytest.raises(error, match=message):
            call(frame)


def test_a_view_reaches_the_library_with_its_own_size_and_row_stride(fake_library,
                                                                   fake_model_folder, camera_id):
    # The stand-in derives its records from the frame it gets: a person box from the frame's
    # size, and a JPEG (quality 100) of the crop (w/8, h/8, w/4, h/3) of the frame's pixels.
    larger = np.random.default_rng(3).integers(0, 256, (300, 500, 3), dtype=np.uint8)
    view = larger[40:280, 60:380]
    camera = fake_library.camera(camera_id(), objects=True, faces=True,
                                 model_folder=fake_model_folder)
    person = camera.detect(view)[0]
    assert (person.x, person.y, person.width, person.height) == (80, 60, 80, 120)
    face = camera.detect_faces(view)[0]
    ok, expected = cv2.imencode(".jpg", view[30:110, 40:120], [cv2.IMWRITE_JPEG_QUALITY, 100])
    assert ok and face.jpeg == expected.tobytes()
