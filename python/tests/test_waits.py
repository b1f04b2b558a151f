"""Waits: Ctrl-C in every phase, asyncio with two cameras, four threads on
four cameras."""

from __future__ import annotations

import asyncio
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import nilo

# Waits for SIGINT in the connect (a server that takes the connection and
# never answers) or in next() (a camera between pictures), then shows that
# the source goes on after it.
CHILD = r"""
import signal, sys, time
import nilo
signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the parent ignores it
url, phase = sys.argv[1], sys.argv[2]
try:
    if phase == "connect":
        print("waiting", flush=True)
        nilo.open(url, timeout=20)
    else:
        source = nilo.open(url, read_timeout=20)
        source.next()
        print("waiting", flush=True)
        source.next()
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
if phase == "next":
    print("then part", source.next().seq, flush=True)
"""


@pytest.mark.parametrize("phase", ["connect", "next"])
def test_ctrl_c_ends_a_wait_within_a_fifth_of_a_second(camera, phase):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    cam = camera("--fps", "1")
    url = f"http://127.0.0.1:{silent.getsockname()[1]}/" if phase == "connect" else cam.url()
    child = subprocess.Popen([sys.executable, "-c", CHILD, url, phase], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.3)  # well inside the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        child.kill()
        silent.close()
    lines = out.splitlines()
    assert lines[0].startswith("interrupted"), out
    assert float(lines[0].split()[1]) - sent < 0.2
    if phase == "next":
        assert lines[1] == "then part 2"


def test_asyncio_reads_two_cameras_at_once_off_the_loop(camera, served_frames):
    served = served_frames(6)
    cams = [camera("--frames", "6", "--fps", "10") for _ in range(2)]
    slow = camera("--fps", "2")
    refused = camera()
    refused.stop()
    gaps = []

    async def ticker(stop: asyncio.Event) -> None:
        last = time.monotonic()
        while not stop.is_set():
            await asyncio.sleep(0.01)
            gaps.append(time.monotonic() - last)
            last = time.monotonic()

    async def read_all(url: str) -> list[bytes]:
        async with nilo.open(url) as source:
            return [part.data async for part in source]

    async def main() -> None:
        stop = asyncio.Event()
        tick = asyncio.create_task(ticker(stop))
        started = time.monotonic()
        results = await asyncio.gather(*(read_all(c.url()) for c in cams))
        # Side by side: each camera takes about half a second.
        assert time.monotonic() - started < 0.9
        assert results == [served, served]

        # A part not waited for to the end leaves the camera as it was.
        async with nilo.open(slow.url()) as source:
            assert (await anext(source)).seq == 1
            slow.pause()
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(anext(source), 0.05)
            slow.resume()
            assert (await anext(source)).seq == 2
        with pytest.raises(nilo.ConnectError):
            async with nilo.open(refused.url()):
                pass
        stop.set()
        await tick

    asyncio.run(main())
    assert max(gaps) < 0.1, "the event loop was held up"


def test_four_threads_read_four_cameras_in_parallel(camera, served_frames):
    served = served_frames(4)
    cams = [camera("--frames", "4", "--fps", "5") for _ in range(4)]
    results: dict[int, list[bytes]] = {}

    def read(k: int) -> None:
        with nilo.open(cams[k].url()) as source:
            results[k] = [part.data for part in source]

    threads = [threading.Thread(target=read, args=(k,)) for k in range(4)]
    started = time.monotonic()
    for t in threads:
        t.start()
    # This thread runs meanwhile: the readers wait without the GIL.
    longest, last = 0.0, time.monotonic()
    while any(t.is_alive() for t in threads) and last - started < 10:
        time.sleep(0.005)
        longest, last = max(longest, time.monotonic() - last), time.monotonic()
    assert longest < 0.1
    # One after the other they would take 2.4 s at least.
    assert time.monotonic() - started < 1.6
    assert results == {k: served for k in range(4)}
