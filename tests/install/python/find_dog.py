"""Imports the framelens module the way it was installed and checks where it comes from.

  python3 find_dog.py MODULE_DIR LIBRARY [MODELS_DIR DOG_JPG]

The module must be imported from MODULE_DIR and load the library file LIBRARY by default (both
compared as real paths). With MODELS_DIR (laid out as the library loads it: cfg/yolov4.cfg and
yolov4.weights) and the image, it must find the dog (COCO class 16) in it; prints its record as
"class 16, ..." like the C++ host. Exits with 1 on any mismatch.
"""

import os
import sys


def fail(message):
    print(f"find_dog: {message}", file=sys.stderr)
    sys.exit(1)


def same(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def main():
    if len(sys.argv) not in (3, 5):
        fail(__doc__.strip().splitlines()[2].strip())
    module_dir, library_file = sys.argv[1:3]
    import framelens

    found_dir = os.path.dirname(framelens.__file__)
    if not same(found_dir, module_dir):
        fail(f"framelens imported from {found_dir}, expected {module_dir}")
    library = framelens.Library()
    if not same(library.path, library_file):
        fail(f"the module loaded {library.path}, expected {library_file}")
    print(f"framelens from {framelens.__file__}, library {library.path}")
    if len(sys.argv) == 3:
        return

    import cv2

    models, image_file = sys.argv[3:5]
    image = cv2.imread(image_file)
    if image is None:
        fail(f"cannot read {image_file}")
    camera = library.camera(1, objects=True, model_folder=models)
    dogs = [d for d in camera.detect(image) if d.class_id == 16]
    if not dogs:
        fail(f"no dog in {image_file}")
    d = dogs[0]
    print(f"class 16, {round(d.confidence * 1000)} per mille, {d.width}x{d.height} at {d.x},{d.y}")


if __name__ == "__main__":
    main()
