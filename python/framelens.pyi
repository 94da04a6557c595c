"""Camera-frame analysis with the framelens library, on numpy frames."""

import os
import pathlib
from typing import List, NamedTuple, Optional, Tuple, Union

import numpy
import numpy.typing

Frame = numpy.typing.NDArray[numpy.uint8]
"""A uint8 array of shape (H, W, 3) BGR, (H, W) grey or (H, W, 4) BGRA, rows at any stride."""

class LibraryError(OSError):
    """The framelens library cannot be found or loaded, or lacks one of its six functions."""

class ModelLoadError(RuntimeError):
    """A camera's model files are missing, or the library could not load them."""

class AnalysisError(RuntimeError):
    """A library call raised an error, returned a count outside its slots, or wrote a snapshot
    that cannot be read."""

class Detection(NamedTuple):
    """One object found by Camera.detect, in frame pixels (top-left corner and size)."""

    x: int
    y: int
    width: int
    height: int
    confidence: float
    """The score, 0 to 1 in steps of 0.001."""
    class_id: int
    """The COCO class; trucks are reported as cars (2)."""
    class_name: str
    track_id: Optional[int]
    """The object's track on a tracking camera (unpacked from raw_track_id), else None."""
    raw_track_id: int
    """The record's packed value, class * 100000000 + track, modulo 2**32."""

class Face(NamedTuple):
    """One face captured by Camera.detect_faces."""

    jpeg: bytes
    """The snapshot (the face crop) as a JPEG file."""
    name: str
    """The library's name for it, 'x1-y1-x2-y2-x3-y3_w-h'."""
    landmarks: Tuple[Tuple[int, int], Tuple[int, int], Tuple[int, int]]
    """The three landmarks of the name, (x, y) relative to the snapshot's top-left corner."""
    size: Tuple[int, int]
    """The snapshot's (width, height)."""
    track_id: int
    """The face's track when the call tracked faces, else 0."""

class Vehicle(NamedTuple):
    """One object found by Camera.detect_parking, in frame pixels (top-left corner and size)."""

    x: int
    y: int
    width: int
    height: int
    kind: int
    """0 for a car, bus or truck, 3 for anything else."""

class Camera:
    """A camera of the library; made by Library.camera. Its calls may come from any thread."""

    @property
    def id(self) -> int: ...
    @property
    def objects(self) -> bool: ...
    @property
    def tracking(self) -> bool: ...
    @property
    def faces(self) -> bool: ...
    @property
    def parking(self) -> bool: ...
    def detect(self, frame: Frame) -> List[Detection]:
        """Detects objects in frame (at most 551); the GIL is released meanwhile."""
    def detect_faces(self, frame: Frame, min_size: Tuple[int, int] = (0, 0),
                     track: bool = False) -> List[Face]:
        """Captures faces in frame (at most nine): crops of at least min_size (width, height),
        tracked across calls when track is true."""
    def detect_parking(self, frame: Frame) -> List[Vehicle]:
        """Detects vehicles in frame (at most ten)."""
    def release_detector(self) -> None:
        """Releases the camera's object detector; detect then finds nothing."""

class Library:
    """The framelens library, loaded at run time (by path, else next to this module, else from
    the prefix it was installed into, else by the system's search)."""

    def __init__(self, path: Optional[Union[str, os.PathLike[str]]] = None) -> None: ...
    @property
    def path(self) -> pathlib.Path:
        """The library file that was loaded (a bare file name when the system's search found it)."""
    def camera(self, id: int, *, objects: bool = False, tracking: bool = False,
               faces: bool = False, parking: bool = False,
               model_folder: Optional[Union[str, os.PathLike[str]]] = None) -> Camera:
        """Registers camera id (initcam, updatecam) and loads its models from model_folder
        (cfg/yolov4.cfg and yolov4.weights, scrfd_2.5g_bnkps_shape640x640.onnx,
        parking_lot.onnx); raises ModelLoadError."""
