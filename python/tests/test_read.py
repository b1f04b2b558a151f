"""Parts, pictures, failures and options of nilo.open() against the camera
server and a small HTTP server."""

from __future__ import annotations

import io
import re
import socket
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import nilo
from nilo import _image
from conftest import ROOT, free_port, run_python


@pytest.mark.parametrize("form", [(), ("--chunked", "--no-part-length")], ids=["plain", "chunked-no-part-length"])
def test_a_stream_gives_the_pictures_as_served(camera, served_frames, form):
    served = served_frames(5)
    cam = camera("--frames", "5", "--fps", "0", "--stamp", *form)
    before = time.time()
    with nilo.open(cam.url()) as source:
        parts = list(source)
        assert source.finished and source.http_status == 200
    assert [p.data for p in parts] == served
    assert [p.seq for p in parts] == [1, 2, 3, 4, 5]
    first = parts[0]
    assert first.content_type == "image/jpeg"
    assert before <= first.time <= time.time()
    # Header names in any case; with --stamp every part carries its send time.
    assert first.headers["content-type"] == first.headers["Content-Type"] == "image/jpeg"
    assert int(first.headers["X-SENT-MONOTONIC-US"]) > 0
    assert "content-length" in first.headers or form


def test_headers_of_a_block():
    headers = nilo.Headers("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nX-Tag: a\r\nx-tag:  b \r\nbad line\r\n")
    assert dict(headers) == {"Content-Type": "image/jpeg", "X-Tag": "a, b"}
    assert headers["CONTENT-TYPE"] == "image/jpeg" and "x-TAG" in headers and "HTTP/1.1 200 OK" not in headers


def red_jpeg(folder: Path) -> str:
    from PIL import Image

    Image.new("RGB", (16, 8), (255, 0, 0)).save(folder / "red.jpg", quality=95)
    return "file:///red.jpg"  # relative to the working directory


@pytest.mark.parametrize("decoder", ["opencv", "pillow"])
def test_image_decodes_in_bgr_like_the_decoder_itself(camera, tmp_path, monkeypatch, decoder):
    monkeypatch.setattr(_image, "_decoder", None)  # chosen again at the first picture
    if decoder == "opencv":
        cv2 = pytest.importorskip("cv2")

        def own(data: bytes) -> np.ndarray:
            return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    else:
        from PIL import Image

        # Without OpenCV, part.image() falls back to Pillow.
        monkeypatch.setitem(sys.modules, "cv2", None)

        def own(data: bytes) -> np.ndarray:
            return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))[:, :, ::-1]

    # The camera's pictures are greyscale; the red one is in colour.
    cam = camera("--large", "--fps", "0")
    with nilo.open(cam.url()) as source:
        grey = source.next()
    monkeypatch.chdir(tmp_path)
    with nilo.open(red_jpeg(tmp_path)) as source:
        red = source.next()
    for part, shape in ((grey, (480, 640, 3)), (red, (8, 16, 3))):
        image = part.image()
        assert image.shape == shape and image.dtype == np.uint8 and image.flags.writeable
        assert np.array_equal(image, own(part.data))
    b, g, r = red.image()[4, 8]
    assert r > 240 and g < 15 and b < 15
    with pytest.raises(ValueError):
        nilo.Part(b"not a picture", 1, 0, "image/jpeg", "", 0).image()


def test_failures_raise_their_class_with_status_reason_and_url(camera, web):
    protected = camera("--user", "viewer", "--password", "pass-4711", "--auth", "basic")
    refused = free_port()
    rows = [
        ("http://no-such-host.invalid/cam", {}, nilo.ConnectError, "NILO_E_RESOLVE", "no-such-host.invalid"),
        (f"http://127.0.0.1:{refused}/cam", {}, nilo.ConnectError, "NILO_E_CONNECT", "connection refused"),
        (web.url("/missing"), {}, nilo.HTTPError, "NILO_E_HTTP", "404"),
        (protected.url(), {}, nilo.AuthError, "NILO_E_AUTH", "401"),
        (protected.url(), {"user": "viewer", "password": "wrong"}, nilo.AuthError, "NILO_E_AUTH", "401"),
        ("htp://127.0.0.1/cam", {}, nilo.ArgumentError, "NILO_E_URL", "unknown scheme"),
        # Final failures raise at once with reconnect too.
        (web.url("/missing"), {"reconnect": True}, nilo.HTTPError, "NILO_E_HTTP", "404"),
    ]
    for url, options, error, status, words in rows:
        started = time.monotonic()
        with pytest.raises(error) as caught:
            nilo.open(url, timeout=5, **options)
        assert time.monotonic() - started < 5, url
        e = caught.value
        assert isinstance(e, nilo.Error)
        assert (e.status, e.url) == (status, url)
        assert words in e.reason and "\n" not in e.reason, e.reason
        assert words in str(e)
        if error is nilo.HTTPError:
            assert e.code == 404
    # A password written in the URL does not show in the error.
    with pytest.raises(nilo.AuthError) as caught:
        nilo.open(protected.url().replace("//", "//viewer:pass-1234@"))
    assert "pass-1234" not in str(caught.value) and caught.value.url.startswith("http://viewer:***@")
    with nilo.open(protected.url(), user="viewer", password="pass-4711") as source:
        assert source.next().content_type == "image/jpeg"
        assert "pass-4711" not in source.log()


@pytest.mark.parametrize("trust", ["pin", "ca_file"])
def test_an_untrusted_camera_gives_its_fingerprint_then_is_trusted(camera, certificate, trust):
    cam = camera("--tls-cert", str(certificate.cert), "--tls-key", str(certificate.key))
    url = cam.url(scheme="https")
    with pytest.raises(nilo.TLSError) as caught:
        nilo.open(url)
    assert caught.value.status == "NILO_E_TLS"
    assert caught.value.fingerprint == certificate.fingerprint
    assert "not trusted" in caught.value.reason and certificate.fingerprint in caught.value.reason
    given = {"pin": [f"127.0.0.1={caught.value.fingerprint}"], "ca_file": certificate.cert}[trust]
    with nilo.open(url, **{trust: given}) as source:
        assert source.next().content_type == "image/jpeg"


def test_options_are_checked(camera):
    cam = camera()
    rows = [
        ({"timeout": 0}, ValueError, "connect-timeout"),
        ({"read_timeout": -1}, ValueError, "read-timeout"),
        ({"stall": float("inf")}, ValueError, "finite"),
        ({"max_part": 0}, ValueError, "max-part"),
        ({"pin": ["AB:CD"]}, ValueError, "SHA-256"),
        ({"headers": {"Host": "elsewhere"}}, ValueError, "Host"),
        ({"headers": [("X-Note", "two\r\nlines")]}, ValueError, "line break"),
        ({"headers": {"X Key": "secret-value"}}, ValueError, "header name"),
        ({"user": "a", "headers": {"Authorization": "Bearer secret-value"}}, ValueError, "Authorization"),
        ({"ca_file": "/no/such/ca.pem"}, nilo.ArgumentError, "ca-file"),
        ({"timeout": "5"}, TypeError, "seconds"),
        ({"newest": "yes"}, TypeError, "newest"),
        ({"headers": "X-Key: 1"}, TypeError, "headers"),
        ({"fps": 5}, TypeError, "fps"),
    ]
    for options, error, words in rows:
        with pytest.raises(error) as caught:
            nilo.open(cam.url(), **options)
        assert words in str(caught.value), options
        assert "secret-value" not in str(caught.value)


def test_credentials_and_header_fields_are_sent(web):
    for headers in ({"X-Api-Key": "k-1", "X-Zone": "porch"}, [("X-Api-Key", "k-1"), ("X-Zone", "porch")]):
        with nilo.open(web.url("/status"), headers=headers) as source:
            part = source.next()
            assert source.next() is None and source.finished
        assert part.data == b"hello" and part.headers["content-length"] == "5"
        assert web.requests[-1]["X-Api-Key"] == "k-1" and web.requests[-1]["X-Zone"] == "porch"


@pytest.mark.parametrize("newest, least_gap, most_gap", [(True, 5, 99), (False, 1, 1)])
def test_newest_hands_a_slow_loop_the_last_picture(camera, newest, least_gap, most_gap):
    cam = camera("--fps", "30", "--stamp")
    with nilo.open(cam.url(), newest=newest) as source:
        seq = source.next().seq
        for _ in range(2):
            time.sleep(0.3)  # a loop that takes its time over each picture
            part = source.next()
            assert least_gap <= part.seq - seq <= most_gap
            seq = part.seq
        if newest:
            # Sent at most about a picture's interval before it was handed out.
            age = time.monotonic() - int(part.headers["X-Sent-Monotonic-Us"]) / 1e6
            assert 0 <= age < 0.1


def test_reconnect_goes_on_through_a_camera_restart(camera):
    port = free_port()
    first = camera("--fps", "20", port=port)
    with nilo.open(first.url(), reconnect=True, read_timeout=10) as source:
        assert source.next().seq == 1
        first.stop()
        camera("--fps", "20", port=port)
        parts = [next(source) for _ in range(3)]
        assert source.reconnects >= 1
        seqs = [p.seq for p in parts]
        assert seqs == sorted(set(seqs)) and seqs[0] >= 2


def test_a_refused_camera_is_waited_for_with_reconnect(camera):
    port = free_port()
    with nilo.open(f"http://127.0.0.1:{port}/camera.mjpg", reconnect=True, read_timeout=0.2) as source:
        assert source.next() is None
        camera("--fps", "20", port=port)
        assert next(source).content_type == "image/jpeg"


def test_poll_fetches_a_snapshot_at_every_tick(camera, served_frames):
    cam = camera()
    with nilo.open(cam.url("/snapshot.jpg"), poll=0.2, read_timeout=5) as source:
        parts = [next(source) for _ in range(3)]
    assert [p.seq for p in parts] == [1, 2, 3]
    assert all(p.content_type == "image/jpeg" and p.data in served_frames(5) for p in parts)
    assert len({p.data for p in parts}) == 3
    # The first at once, the others on the ticks of the clock (multiples of
    # 0.2 s since the epoch), each a little after its tick.
    assert 0.15 < parts[2].time - parts[1].time < 0.25
    assert all(p.time % 0.2 < 0.1 for p in parts[1:])


@pytest.mark.parametrize("stop", ["cancel", "close"])
def test_another_thread_stops_a_waiting_source(camera, stop):
    cam = camera("--fps", "25")
    source = nilo.open(cam.url(), read_timeout=30)
    source.next()
    cam.pause()
    threading.Timer(0.2, getattr(source, stop)).start()
    started = time.monotonic()
    with pytest.raises(nilo.Cancelled):
        for _ in source:
            pass
    assert time.monotonic() - started < 1
    with pytest.raises((nilo.Cancelled, ValueError)):
        source.next()
    source.close()
    assert source.closed


def test_a_wait_that_passes_and_a_camera_that_stalls(camera):
    cam = camera("--fps", "25")
    with nilo.open(cam.url(), stall=0.5) as source:
        source.next()
        cam.pause()
        # Parts sent before the pause may still come; then the waits pass.
        while source.next(timeout=0.1) is not None:
            pass
        assert not source.finished
        started = time.monotonic()
        with pytest.raises(nilo.StalledError) as caught:
            for _ in source:
                pass
        assert time.monotonic() - started < 0.5 + 1
        assert caught.value.status == "NILO_E_STALLED"


def test_the_readme_example_runs(camera):
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Reading from Python"):]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    cam = camera("--frames", "10", "--fps", "0")
    result = run_python(example.replace("127.0.0.1:8088", f"127.0.0.1:{cam.port}"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("\n") >= 1, result.stdout
