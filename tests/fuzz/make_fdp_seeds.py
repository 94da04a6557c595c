#!/usr/bin/python3
"""Writes the seeds of the fuzz targets that read their input through libFuzzer's
FuzzedDataProvider (face_geometry, snapshot_name, scrfd_decode, yolov6_decode, yolo_decode and
overlap) into corpus/<name>/. Each seed spells out chosen values (the edge cases of each
function) in the order the target asks for them: FuzzedDataProvider takes whole numbers from the
end of the input, most significant byte first, and byte strings from its start. A seed that no
longer matches its target after a change is still a valid input, only a less telling one; rerun
this script after changing the order in which a target reads its values."""
import math
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Seed:
    """The input that makes a FuzzedDataProvider hand out the values given, in order."""

    def __init__(self):
        self.front = bytearray()  # ConsumeBytes, from the start
        self.back = bytearray()  # whole numbers, in the order they are taken

    def in_range(self, lo, hi, value, bits=32):
        assert lo <= value <= hi, (lo, value, hi)
        span = hi - lo
        count = 0
        while count * 8 < bits and (span >> (count * 8)) > 0:
            count += 1
        offset = value - lo
        self.back += offset.to_bytes(count, "big") if count else b""
        return self

    def u8(self, value):
        return self.in_range(0, 255, value, 8)

    def i8(self, value):
        return self.in_range(-128, 127, value, 8)

    def boolean(self, value):
        return self.u8(1 if value else 0)

    def u32(self, value):
        return self.in_range(0, 2**32 - 1, value)

    def i32(self, value):
        return self.in_range(-(2**31), 2**31 - 1, value)

    def size(self, lo, hi, value):
        return self.in_range(lo, hi, value, 64)

    def float_bits(self, value):
        return self.u32(struct.unpack("<I", struct.pack("<f", value))[0])

    def raw_bits(self, bits):
        return self.u32(bits)

    def bytes(self, count, data):
        self.front += bytes(data[:count]).ljust(count, b"\0")
        return self

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, seed):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    data = seed.data()
    assert len(data) < 4096, (target, name, len(data))
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


NAN_BITS = 0x7FC00000
INF_BITS = 0x7F800000


# face_geometry: frame sides, minimums and serial, then faces of four edges and two flags.
def face_geometry():
    def header(s, w, h, min_w, min_h, serial):
        for side in (w, h):
            if side <= 4100:
                s.boolean(True).in_range(0, 4100, side)
            else:
                s.boolean(False).u32(side)
        for minimum in (min_w, min_h):
            if -3 <= minimum <= 300:
                s.boolean(True).in_range(-3, 300, minimum)
            else:
                s.boolean(False).i32(minimum)
        if 9_999_990 <= serial <= 10_000_010:
            s.boolean(True).in_range(9_999_990, 10_000_010, serial)
        else:
            s.boolean(False).i32(serial)
        return s

    def pixel(s, value):  # an ordinary edge: whole pixels and 1/256ths
        whole = math.floor(value)
        s.in_range(0, 3, 3).in_range(0, 4000, whole).u8(round((value - whole) * 256))

    def quarter(s, quarters):  # an edge near 0 and 20, in quarter pixels
        s.in_range(0, 3, 1).in_range(-8, 120, quarters)

    def face(s, edges, valid=True, box_valid=True):
        for e in edges:
            e(s)
        s.boolean(box_valid).u8(0 if valid else 255)

    px = lambda v: lambda s: pixel(s, v)
    q = lambda v: lambda s: quarter(s, v)
    raw = lambda bits: lambda s: s.in_range(0, 3, 0).raw_bits(bits)
    near_2_32 = lambda below, steps: lambda s: s.in_range(0, 3, 2).boolean(below).in_range(
        0, 2048, steps)

    # x1 = 10 gives left 0 and the full width increase.
    s = header(Seed(), 640, 480, 0, 0, 5)
    face(s, [px(10), px(30), px(110), px(150)])
    write("face_geometry", "left_clamped", s)
    # A crop reaching 30 past the right edge shrinks five times and is accepted, not reported;
    # then one ending exactly at W - 2 (no shrink: accepted, not reported either).
    s = header(Seed(), 640, 480, 40, 40, 100)
    face(s, [px(520), px(100), px(650), px(200)])
    face(s, [px(520), px(100), px(618), px(200)])
    write("face_geometry", "right_edge", s)
    # The bottom edge: six steps; a crop well inside, reported.
    s = header(Seed(), 1280, 720, 60, 60, 0)
    face(s, [px(300), px(650), px(400), px(760)])
    face(s, [px(300), px(200), px(400), px(330)])
    write("face_geometry", "bottom_edge", s)
    # Negative minimums reject every face; the serial wraps after 10,000,000.
    s = header(Seed(), 1920, 1080, -1, 50, 10_000_000)
    face(s, [px(100), px(100), px(300), px(300)])
    write("face_geometry", "negative_minimum_wrap", s)
    # Unordered, negative, not a number, infinite and too large for 32 bits; a rejected box
    # is followed by the four numbers of a crop to test on its own.
    s = header(Seed(), 4_294_967_295, 2_000_000_000, 2**31 - 1, -(2**31), -(2**31))
    face(s, [px(50), px(50), px(40), px(90)])
    s.u32(4_294_967_290).u32(7).u32(10).u32(3)
    face(s, [q(-4), q(8), q(80), q(100)])
    s.u32(0).u32(0).u32(0).u32(0)
    face(s, [raw(NAN_BITS), px(1), px(5), px(9)])
    s.u32(1).u32(2).u32(3).u32(4)
    face(s, [px(1), px(1), raw(INF_BITS), px(9)])
    s.u32(2**31).u32(2**31).u32(2**31).u32(2**31)
    face(s, [px(0), px(0), near_2_32(True, 0), near_2_32(False, 1)])
    s.u32(5).u32(5).u32(5).u32(5)
    write("face_geometry", "not_representable", s)


# snapshot_name: crop, landmarks, eight integers, then a slot written through a test encoder.
def snapshot_name():
    def crop_value(s, v):
        if v <= 4000:
            s.boolean(True).in_range(0, 4000, v)
        else:
            s.boolean(False).u32(v)

    def pixel(s, value):
        whole = math.floor(value)
        s.in_range(0, 2, 2).in_range(-400, 4000, whole).u8(round((value - whole) * 256) % 256)

    def seed(crop, points, values, slot, agrees=True, jpeg=b"\xff\xd8\xff\xe0JFIF\xff\xd9"):
        s = Seed()
        for v in crop:
            crop_value(s, v)
        s.size(0, 6, len(points))
        for p in points:
            for c in p:
                c(s) if callable(c) else pixel(s, c)
        s.boolean(True)
        for v in values:
            s.i32(v)
        x, y, w, h = slot
        s.in_range(0, 63, x).in_range(0, 47, y)
        s.in_range(1, 64 - x, w).in_range(1, 48 - y, h)
        s.boolean(agrees).bytes(64, jpeg)
        s.i32(3).in_range(0, 8, 4)
        return s

    raw = lambda bits: lambda s: s.in_range(0, 2, 0).raw_bits(bits)
    edge = lambda positive, below: lambda s: s.in_range(0, 2, 1).boolean(positive).boolean(below)
    longest = [-(2**31)] * 8
    # The example crop at (100, 50), 120 x 160: "40-45-80-44-60-70_120-160".
    write("snapshot_name", "example",
          seed([100, 50, 120, 160], [(140.7, 95.2), (180.3, 94.9), (160.5, 120.0), (150, 140),
                                     (170, 141)], [1, 2, 3, 4, 5, 6, 7, 8], (10, 8, 20, 16)))
    # A landmark left of and above the crop: "--" in the name; the longest possible name.
    write("snapshot_name", "negative_longest",
          seed([100, 100, 50, 60], [(50.5, 20.25), (120.0, 130.0), (99.9, 100.0)], longest,
               (0, 0, 64, 48)))
    # Two points only: no name; the encoder refuses.
    write("snapshot_name", "two_points_refused",
          seed([0, 0, 10, 10], [(1.0, 2.0), (3.0, 4.0)], [2**31 - 1] * 8, (63, 47, 1, 1),
               agrees=False))
    # Coordinates at the ends of the 32-bit range, not a number, and a crop past 2^31.
    write("snapshot_name", "range_ends",
          seed([4_294_967_295, 2**31, 2**31 + 5, 4_294_967_295],
               [(edge(False, False), edge(True, True)), (edge(True, False), 1.5),
                (raw(NAN_BITS), 3.0)], [0, -1, 1, -10, 10, -100, 100, 0], (5, 5, 30, 30)))
    write("snapshot_name", "wrapping_offsets",
          seed([4_294_967_295, 4_294_967_000, 7, 9],
               [(edge(False, False), edge(True, True)), (-300.5, 3999.9), (0.0, -0.75)],
               [5, 5, 5, 5, 5, 5, 5, 5], (32, 24, 32, 24)))


# scrfd_decode: input size, output shapes, threshold, tensors level by level, frame, options.
def scrfd_decode():
    def cells(side, stride):
        return (side + stride - 1) // stride

    def detector(s, w, h, levels, anchors, maps, batch):
        s.u8(200).in_range(1, 160, w).in_range(1, 160, h).boolean(True)
        s.in_range(1, 5, levels).in_range(1, 3, anchors).boolean(maps).boolean(batch)
        n = 3 * levels
        for i in range(n, 1, -1):
            s.size(0, i - 1, i - 1)  # keep the order
        s.u8(255).u8(255)  # no dimension changed, no stray output
        return s

    def level_tensors(s, count, anchors, faces, maps=False, raw_boxes=None):
        """count: cells of the level; faces: {row: (score, box, landmarks)}, a row being
        cell * anchors + anchor. Maps hold channel a * C + k of every cell in turn."""
        rows = count * anchors

        def put(values, emit):
            if not maps:
                order = [(r, k) for r in range(rows) for k in range(values)]
            else:
                order = [(cell * anchors + a, k) for a in range(anchors) for k in range(values)
                         for cell in range(count)]
            for r, k in order:
                emit(r, k)

        s.u8(255)
        put(1, lambda r, k: s.u8(faces[r][0] if r in faces else 0))
        if raw_boxes is None:
            s.u8(255)
            put(4, lambda r, k: s.i8(faces[r][1][k] if r in faces else 0))
        else:
            s.u8(0)
            put(4, lambda r, k: s.raw_bits(raw_boxes[(4 * r + k) % len(raw_boxes)]))
        s.u8(255)
        put(10, lambda r, k: s.i8(faces[r][2][k] if r in faces else 0))

    def finish(s, frame_w, frame_h, centred, iou, topk):
        s.in_range(1, 4000, frame_w).in_range(1, 4000, frame_h).boolean(centred).u8(iou)
        if topk is None:
            s.boolean(False)
        else:
            s.boolean(True).in_range(0, 12, topk)

    kps = [-16, -16, 16, -16, 0, 0, -10, 10, 10, 10]  # offsets in -1/32 of a stride
    box = [16, 16, 16, 16]  # one stride each way
    # Rows with two anchors at strides 8, 16 and 32 on a 32 x 32 input, two overlapping faces.
    s = detector(Seed(), 32, 32, 3, 2, False, False).u8(200).u8(150)
    level_tensors(s, cells(32, 8) ** 2, 2, {10: (240, box, kps), 11: (230, box, kps)})
    level_tensors(s, cells(32, 16) ** 2, 2, {3: (200, [32, 8, 16, 40], kps)})
    level_tensors(s, cells(32, 32) ** 2, 2, {0: (255, [127, 127, 127, 127], kps)})
    finish(s, 1280, 720, True, 115, None)
    write("scrfd_decode", "rows_three_strides", s)
    # Maps with one anchor on a 40 x 24 input into a tall frame, top-k 1.
    s = detector(Seed(), 40, 24, 2, 1, True, False).u8(200).u8(100)
    level_tensors(s, cells(40, 8) * cells(24, 8), 1, {0: (250, box, kps), 14: (180, box, kps)},
                  maps=True)
    level_tensors(s, cells(40, 16) * cells(24, 16), 1, {5: (230, [-20, 30, 50, 60], kps)},
                  maps=True)
    finish(s, 300, 900, False, 115, 1)
    write("scrfd_decode", "maps_top_one", s)
    # Rows with a batch dimension at four strides, raw bits in the first level's boxes.
    s = detector(Seed(), 64, 48, 4, 1, False, True).u8(200).u8(50)
    every_seventh = {r: (255, box, kps) for r in range(0, 48, 7)}
    level_tensors(s, cells(64, 8) * cells(48, 8), 1, every_seventh,
                  raw_boxes=[NAN_BITS, INF_BITS, 0x7F7FFFFF, 0xFF800000, 0x3F800000])
    for stride in (16, 32, 64):
        level_tensors(s, cells(64, stride) * cells(48, stride), 1, {0: (200, box, kps)})
    finish(s, 640, 480, True, 100, 12)
    write("scrfd_decode", "rows_raw_boxes", s)

    # Any shapes: three maps of one 1 x 1 grid with 3e8 anchors, 1.2e9 box channels and the
    # largest int of landmark channels, where ten times the anchors passes an int.
    s = Seed().u8(200).in_range(1, 160, 8).in_range(1, 160, 8).boolean(False)
    s.in_range(1, 0x7FFFFFFF // 4, 300_000_000).size(0, 10, 3)
    for role in range(3):
        s.size(0, 5, 4)
        s.in_range(0, 11, 3).boolean(False).in_range(0, 5, 5).in_range(-1, 12, 1)  # batch 1
        s.in_range(0, 11, 3).boolean(False)  # channels: the many anchors ...
        if role < 2:
            s.in_range(0, 5, 4).in_range(0, 2, role)  # ... times 1 or 4
        else:
            s.in_range(0, 5, 0).i32(2**31 - 1)
        for _ in range(2):
            s.in_range(0, 11, 3).boolean(False).in_range(0, 5, 1)  # one cell at stride 8
    write("scrfd_decode", "any_shapes_many_anchors", s)
    # An input near the largest int.
    s = Seed().u8(10).in_range(0, 2048, 7).in_range(0, 2048, 0)
    s.in_range(1, 0x7FFFFFFF // 4, 1).size(0, 10, 3)
    for values in (1, 4, 10):
        s.size(0, 5, 2)
        s.in_range(0, 11, 3).boolean(True).in_range(1, 4, 1).in_range(0, 5, 3)
        s.in_range(0, 11, 0).boolean(True).in_range(1, 4, 1).in_range(0, 5, 5)
        s.in_range(-1, 12, values)
    write("scrfd_decode", "largest_input", s)


# yolov6_decode: a shape, then rows, sizes, threshold, IoU, top-k, kind and the values.
def yolov6_decode():
    def seed(shape, rows, columns, input_size, frame, centred, threshold, iou, topk, kind, values,
             raw=False):
        s = Seed().size(0, 4, len(shape))
        for d in shape:
            if -1 <= d <= 90:
                s.boolean(True).in_range(-1, 90, d)
            else:
                s.boolean(False).i32(d)
        s.in_range(-2, 48, rows)
        if columns == 85:
            s.boolean(True)
        else:
            s.boolean(False).in_range(0, 24, columns)
        s.in_range(1, 700, input_size[0]).in_range(1, 700, input_size[1])
        s.in_range(1, 4000, frame[0]).in_range(1, 4000, frame[1]).boolean(centred)
        if threshold == 0.5:
            s.u8(100)
        else:
            s.u8(200).u8(threshold)
        s.u8(iou)
        if topk is None:
            s.boolean(False)
        else:
            s.boolean(True).in_range(0, 12, topk)
        if kind <= 2:
            s.u8(0).in_range(0, 2, kind)
        else:
            s.u8(255).u32(kind)
        s.u8(0 if raw else 255)
        for row in values:
            for c, v in enumerate(row):
                if raw:
                    s.raw_bits(v)
                elif c < 4:
                    whole = math.floor(v)
                    s.in_range(-64, 800, whole).u8(round((v - whole) * 256))
                else:
                    s.u8(v)
        return s

    def row(cx, cy, w, h, objectness, scores, columns):
        scores = list(scores) + [0] * (columns - 5 - len(scores))
        return [cx, cy, w, h, objectness] + scores

    # A car and a truck over one another, a second car beside: kind 2 keeps the car and truck.
    car = [0, 0, 230]  # label 2
    truck = [0] * 7 + [220]
    rows = [row(200, 200, 120, 80, 255, car, 85), row(205, 202, 118, 84, 250, truck, 85),
            row(203, 199, 119, 80, 240, car, 85), row(400, 300, 60, 40, 200, car, 85)]
    write("yolov6_decode", "parking_kind2",
          seed([1, 3549, 85], 4, 85, (416, 416), (1280, 720), True, 0.5, 115, None, 2, rows))
    # Blending: three boxes of two classes absorb one another; one reaches past the corner.
    # (a 1614 x 685 frame fills rows 184 to 456 of the 640 x 640 input)
    rows = [row(100, 300, 50, 50, 255, [200, 10], 7), row(104, 298, 52, 50, 230, [5, 240], 7),
            row(98, 303, 48, 54, 220, [180, 0], 7), row(630, 440, 40, 40, 255, [255, 0], 7)]
    write("yolov6_decode", "blend_kind1",
          seed([2, 7], 4, 7, (640, 640), (1614, 685), True, 0.5, 115, None, 1, rows))
    # Hard suppression across classes with top-k 2, content in the top-left corner.
    rows = [row(50, 60, 40, 40, 255, [250, 0, 0], 8), row(52, 60, 40, 40, 255, [0, 240, 0], 8),
            row(300, 200, 80, 60, 200, [0, 0, 230], 8), row(-30, -30, 20, 20, 255, [255], 8)]
    write("yolov6_decode", "hard_kind0_topk",
          seed([1, 4, 8, 1], 4, 8, (320, 256), (640, 360), False, 128, 100, 2, 0, rows))
    # An unknown kind; raw bits: not a number, infinities, the largest float.
    # (centre 64, 64 and size 10 lie inside the content of both frames)
    c, ten, one = 0x42800000, 0x41200000, 0x3F800000
    rows = [[c, c, ten, ten, INF_BITS, one, 0], [NAN_BITS, c, ten, ten, one, one, 0],
            [c, c, 0x7F7FFFFF, ten, one, one, INF_BITS], [c, c, ten, ten, one, 0x3F000000, one]]
    write("yolov6_decode", "raw_unknown_kind",
          seed([1, 3, 7], 4, 7, (128, 128), (100, 4000), True, 0.5, 50, None, 3, rows, raw=True))
    write("yolov6_decode", "raw_blend",
          seed([-1, 6], 4, 7, (128, 128), (764, 3790), True, 0.5, 50, None, 1, rows, raw=True))


# yolo_decode: frame, threshold, IoU, a matrix of the wrong kind, then the outputs.
def yolo_decode():
    def seed(frame, threshold, iou, bad, outputs, raw=False):
        s = Seed().in_range(1, 5000, frame[0]).in_range(1, 5000, frame[1])
        if threshold == 0.25:
            s.u8(100)
        else:
            s.u8(200).u8(threshold)
        s.u8(iou).in_range(0, 7, bad).in_range(1, 3, len(outputs))
        for rows, cols, view in outputs:
            s.in_range(1, 40, len(rows)).in_range(0, 20, cols).boolean(view)
            s.u8(0 if raw else 255)
            for r in rows:
                for c, v in enumerate(r):
                    if raw:
                        s.raw_bits(v)
                    elif c < 4:
                        s.in_range(-40, 300, v)
                    else:
                        s.u8(v)
        return s

    def row(cx, cy, w, h, objectness, scores, cols):
        scores = list(scores) + [0] * (cols - 5 - len(scores))
        return [cx, cy, w, h, objectness] + scores

    # Two outputs of four classes: overlapping boxes of one class and of two classes.
    first = [row(128, 128, 64, 64, 250, [240], 9), row(130, 126, 66, 64, 240, [230], 9),
             row(130, 126, 66, 64, 240, [0, 235], 9), row(10, 10, 8, 8, 20, [20], 9)]
    second = [row(250, 60, 80, 100, 255, [0, 0, 255, 254], 9), row(-30, 280, 40, 60, 255,
                                                                    [200], 9)]
    write("yolo_decode", "two_outputs",
          seed((768, 576), 0.25, 115, 7, [(first, 9, False), (second, 9, True)]))
    # Wrong kinds of matrix: doubles, three dimensions, empty, too few columns.
    write("yolo_decode", "doubles", seed((640, 480), 0.25, 115, 0, [(first[:1], 9, False)]))
    write("yolo_decode", "cube_and_narrow",
          seed((640, 480), 0.25, 115, 1, [([[1, 2, 3]], 3, False), (first[:2], 9, True)]))
    write("yolo_decode", "empty_and_zero_columns",
          seed((1, 1), 0.25, 115, 2, [([[]], 0, False), (first, 9, False)]))
    # Raw bits: not a number, infinities and the largest float, in a view of a wider matrix.
    raw_rows = [[0x3F000000, 0x3F000000, 0x7F7FFFFF, 0x3E800000, 0x3F800000, 0x3F800000],
                [NAN_BITS, 0x3F000000, 0x3E800000, 0x3E800000, 0x3F800000, 0x3F800000],
                [0x3F000000, 0x3F000000, 0x3E800000, 0x3E800000, INF_BITS, INF_BITS]]
    write("yolo_decode", "raw_view", seed((5000, 5000), 10, 115, 7, [(raw_rows, 6, True)],
                                          raw=True))


# overlap: boxes of four numbers, a class and a score each.
def overlap():
    classes = [0, 1, 2, 7]

    def seed(boxes):
        s = Seed()
        for x, y, w, h, c in boxes:
            if max(x, y, w, h) <= 300:
                s.in_range(0, 3, 1)
                for v in (x, y, w, h):
                    s.in_range(0, 300, v)
            else:
                s.in_range(0, 3, 0)
                for v in (x, y, w, h):
                    s.u32(v)
            if c in classes:
                s.boolean(True).in_range(0, 3, classes.index(c))
            else:
                s.boolean(False).u32(c)
            s.u8(200)
        return s

    # Identical boxes of one class and of classes 2 and 7; a box nearly inside by the kept
    # box's margin and, moved right, no longer; one moved 10 down with a margin of 3.
    write("overlap", "rules_inside_margin",
          seed([(100, 100, 100, 100, 2), (100, 100, 100, 100, 2), (100, 100, 100, 100, 7),
                (110, 90, 95, 120, 7), (130, 90, 95, 120, 7), (100, 100, 20, 200, 2),
                (100, 110, 20, 200, 7)]))
    # The lower middle of a person inside a car, above it, and on its edge; two persons.
    write("overlap", "rules_lower_middle",
          seed([(100, 100, 200, 100, 2), (180, 60, 40, 100, 0), (180, 0, 40, 100, 0),
                (60, 60, 80, 100, 0), (40, 150, 60, 10, 0), (1, 1, 1, 1, 0)]))
    # Sums that wrap past 2^32 and classes beyond the usual ones.
    big = 2**32 - 100
    write("overlap", "wrapping",
          seed([(big, big, 200, 200, 2), (big + 10, big + 10, 50, 50, 7), (5, 5, big, big, 0),
                (0, 0, 2**32 - 1, 2**32 - 1, 4_000_000_000), (50, 50, 10, 10, 3),
                (2**30, 2**30, 2**30, 2**30, 1)]))


if __name__ == "__main__":
    face_geometry()
    snapshot_name()
    scrfd_decode()
    yolov6_decode()
    yolo_decode()
    overlap()
