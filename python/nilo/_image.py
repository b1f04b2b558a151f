"""Decoding a part's picture into a numpy array in OpenCV's BGR order."""

from __future__ import annotations

import io
from typing import Callable

import numpy as np
import numpy.typing as npt

_decoder: Callable[[bytes], npt.NDArray[np.uint8]] | None = None


def decode(data: bytes) -> npt.NDArray[np.uint8]:
    """Decodes with OpenCV when it can be imported, else with Pillow."""
    global _decoder
    if _decoder is None:
        # Chosen at the first picture: importing OpenCV takes a while.
        try:
            import cv2  # noqa: F401
        except ImportError:
            _decoder = decode_pillow
        else:
            _decoder = decode_opencv
    return _decoder(data)


# JPEG markers of the frame headers (SOF0 to SOF15 but DHT, JPG and DAC).
_FRAME_MARKERS = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}


def jpeg_components(data: bytes) -> int:
    """The number of components a JPEG's frame header gives (1: greyscale,
    3: colour); 0 when it is not found before the first scan."""
    if data[:2] != b"\xff\xd8":
        return 0
    at, size = 2, len(data)
    while at + 4 <= size:
        if data[at] != 0xFF:
            return 0
        marker = data[at + 1]
        if marker == 0xFF:  # a fill byte
            at += 1
            continue
        if marker == 0x01 or 0xD0 <= marker <= 0xD8:  # no length follows
            at += 2
            continue
        if marker in _FRAME_MARKERS:
            return data[at + 9] if at + 9 < size else 0
        if marker == 0xDA:
            return 0
        at += 2 + ((data[at + 2] << 8) | data[at + 3])
    return 0


def decode_opencv(data: bytes) -> npt.NDArray[np.uint8]:
    import cv2

    # A view of the bytes object, not a copy: OpenCV reads the part's bytes
    # where they are.
    encoded = np.frombuffer(data, dtype=np.uint8)
    if jpeg_components(data) == 1:
        # imdecode widens a greyscale picture to three channels one pixel at
        # a time; cvtColor does the same in vectors, in a third of the time
        # of the whole decode. The result is the same.
        grey = cv2.imdecode(encoded, cv2.IMREAD_GRAYSCALE)
        if grey is not None:
            return cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)
    image = cv2.imdecode(encoded, cv2.IMREAD_COLOR)
    if image is None:
        raise ValueError("the part is not a picture OpenCV can decode")
    return image


def decode_pillow(data: bytes) -> npt.NDArray[np.uint8]:
    from PIL import Image

    # BytesIO over a bytes object shares its buffer until written to.
    try:
        with Image.open(io.BytesIO(data)) as picture:
            picture.load()
            if picture.mode != "RGB":
                picture = picture.convert("RGB")
            width, height = picture.size
            pixels = picture.tobytes("raw", "BGR")
    except (OSError, SyntaxError) as e:
        raise ValueError(f"the part is not a picture Pillow can decode: {e}") from None
    # A writable array of its own, as OpenCV gives.
    return np.frombuffer(pixels, dtype=np.uint8).reshape(height, width, 3).copy()
