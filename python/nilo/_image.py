"""Decoding a part's picture into a numpy array in OpenCV's BGR order."""

from __future__ import annotations

import io
from typing import Callable

import numpy as np

_decoder: Callable[[bytes], np.ndarray] | None = None


def decode(data: bytes) -> np.ndarray:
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


def decode_opencv(data: bytes) -> np.ndarray:
    import cv2

    # A view of the bytes object, not a copy: OpenCV reads the part's bytes
    # where they are.
    image = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)
    if image is None:
        raise ValueError("the part is not a picture OpenCV can decode")
    return image


def decode_pillow(data: bytes) -> np.ndarray:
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
