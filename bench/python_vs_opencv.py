#!/usr/bin/env python3
"""The Python package against OpenCV's VideoCapture (its FFmpeg back end) on
the same camera server, in one run on this machine. Needs the package
installed (README: Reading from Python) and OpenCV (tools/install-deps.sh
--opencv); run it with the venv's Python:

    .venv/bin/python bench/python_vs_opencv.py --camera-server build/tools/camera_server

Rows:
- age: a camera of 30 pictures/s of about 94 KiB and a loop that spends
  200 ms on each picture; the age of each picture handed out over the run
  (nilo with newest=True: from the part's X-Sent-Monotonic-Us stamp against
  time.monotonic(), both CLOCK_MONOTONIC; OpenCV, which shows no headers
  and hands out every picture in turn: the k-th picture read is the k-th
  the camera's send log has for that connection);
- stall: the camera stops sending (SIGSTOP); how long until the reader
  says so (nilo with stall=5 s; OpenCV time-limited);
- restart: the camera is killed and started again on the same port 2 s
  later; how long after it is back the next picture comes (nilo with
  reconnect=True; OpenCV: whether one comes at all within the limit);
- CPU per picture at full speed (--fps 0, 100 pictures shown over and
  over): part.image() against VideoCapture.read(), and nilo without
  decoding (bytes only); the CPU time of the reading process, all its
  threads, from after the open to the last picture; medians of alternating
  rounds. The camera's pictures are greyscale: a last row decodes a colour
  picture alone (part.image() of one part against read() of an MJPEG file
  of copies of it), no camera involved.

Every reader runs in a process of its own (this script, with --child), so
that its CPU time is its own and a reader that hangs can be ended.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# --- the readers (child processes) ----------------------------------------


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def say(*words: object) -> None:
    print(*words, flush=True)


def child_age(reader: str, url: str, seconds: float, work: float) -> None:
    """Reads for `seconds` with a loop that takes `work` s per picture; prints
    one line per picture: the time it was handed out, and its stamp (nilo)."""
    end = time.monotonic() + seconds
    if reader == "nilo":
        import nilo

        with nilo.open(url, newest=True) as source:
            for part in source:
                now = time.monotonic()
                say("part", now, int(part.headers["X-Sent-Monotonic-Us"]) / 1e6)
                part.image()
                time.sleep(max(0.0, work - (time.monotonic() - now)))
                if now > end:
                    break
    else:
        import cv2

        capture = cv2.VideoCapture(url, cv2.CAP_FFMPEG)
        while True:
            ok, _ = capture.read()
            now = time.monotonic()
            if not ok:
                say("failed", now)
                break
            say("part", now)
            time.sleep(max(0.0, work - (time.monotonic() - now)))
            if now > end:
                break


def child_events(reader: str, url: str, seconds: float, stall: float) -> None:
    """Reads at full speed; prints 'part T' for every picture (at most one a
    50 ms, to keep the output small), 'failed T WHY' when reading fails."""
    end = time.monotonic() + seconds
    last = 0.0
    if reader == "nilo":
        import nilo

        options = {"stall": stall} if stall else {"reconnect": True}
        try:
            with nilo.open(url, read_timeout=0.5, **options) as source:
                while time.monotonic() < end:
                    part = source.next()
                    now = time.monotonic()
                    if part is not None and now - last >= 0.05:
                        say("part", now)
                        last = now
        except nilo.Error as e:
            say("failed", time.monotonic(), type(e).__name__)
        say("done", time.monotonic())
    else:
        import cv2

        capture = cv2.VideoCapture(url, cv2.CAP_FFMPEG)
        failed = False
        while time.monotonic() < end:
            ok, _ = capture.read()
            now = time.monotonic()
            if ok and now - last >= 0.05:
                say("part", now)
                last = now
            elif not ok:
                if not failed:
                    say("failed", now, "read() returned False")
                    failed = True
                # Read on, as a program waiting for its camera would.
                time.sleep(0.1)
        say("done", time.monotonic())


def child_cpu(reader: str, url: str, count: int, decode: bool) -> None:
    if reader == "nilo":
        import nilo
        from nilo import _image

        _image.decode(Path(os.environ["BENCH_FRAME"]).read_bytes())  # OpenCV loaded before the clock starts
        with nilo.open(url) as source:
            start_cpu, start = cpu_seconds(), time.monotonic()
            for _ in range(count):
                part = source.next()
                if decode:
                    part.image()
            cpu, wall = cpu_seconds() - start_cpu, time.monotonic() - start
    else:
        import cv2

        capture = cv2.VideoCapture(url, cv2.CAP_FFMPEG)
        start_cpu, start = cpu_seconds(), time.monotonic()
        for _ in range(count):
            ok, _ = capture.read()
            assert ok
        cpu, wall = cpu_seconds() - start_cpu, time.monotonic() - start
    say(json.dumps({"cpu": cpu, "wall": wall, "count": count}))


def child_colour(reader: str, path: str, count: int) -> None:
    """Decoding alone: one colour picture `count` times (nilo: part.image()
    of a part holding it; OpenCV: read() of a file of `count` copies)."""
    if reader == "nilo":
        import nilo

        part = nilo.Part(Path(path).read_bytes(), 1, 0, "image/jpeg", "", 0)
        part.image()
        start_cpu = cpu_seconds()
        for _ in range(count):
            part.image()
    else:
        import cv2

        capture = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
        start_cpu = cpu_seconds()
        for _ in range(count):
            ok, _ = capture.read()
            assert ok
    say(json.dumps({"cpu": cpu_seconds() - start_cpu, "count": count}))


# --- the camera and the rows ----------------------------------------------


class Camera:
    def __init__(self, server: str, *args: str, port: int = 0) -> None:
        self.process = subprocess.Popen([server, "--port", str(port), *args], stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            raise RuntimeError(f"camera_server did not start: {line!r}")
        self.port = int(line.split()[2])
        self.url = f"http://127.0.0.1:{self.port}/camera.mjpg"

    def signal(self, number: int) -> None:
        self.process.send_signal(number)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        self.process.wait()


def child(mode: str, reader: str, *args: str, env: dict | None = None) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, __file__, "--child", mode, reader, *args],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
    )


def lines(process: subprocess.Popen, limit: float) -> list[list[str]]:
    try:
        out, _ = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        out, _ = process.communicate()
    return [line.split() for line in out.splitlines()]


def row_age(server: str, seconds: float) -> dict[str, list[float]]:
    ages: dict[str, list[float]] = {}
    for reader in ("nilo", "opencv"):
        with tempfile.TemporaryDirectory() as folder:
            send_log = Path(folder) / "sent.txt"
            camera = Camera(server, "--large", "--fps", "30", "--stamp", "--send-log", str(send_log))
            try:
                got = lines(child("age", reader, camera.url, str(seconds), "0.2"), seconds + 60)
            finally:
                camera.stop()
            parts = [g for g in got if g[0] == "part"]
            if reader == "nilo":
                ages[reader] = [float(p[1]) - float(p[2]) for p in parts]
            else:
                # The k-th picture read is the k-th sent on the connection
                # that sent the most.
                sent: dict[str, list[float]] = {}
                for line in send_log.read_text().splitlines():
                    connection, _, monotonic_us, _ = line.split()
                    sent.setdefault(connection, []).append(int(monotonic_us) / 1e6)
                times = max(sent.values(), key=len)
                ages[reader] = [float(p[1]) - times[k] for k, p in enumerate(parts)]
    return ages


def row_stall(server: str, stall: float, limit: float) -> dict[str, str]:
    outcome = {}
    for reader in ("nilo", "opencv"):
        camera = Camera(server, "--large", "--fps", "30")
        try:
            process = child("events", reader, camera.url, str(limit + 5), str(stall))
            time.sleep(1.0)
            stopped = time.monotonic()
            camera.signal(signal.SIGSTOP)
            got = lines(process, limit)
        finally:
            camera.stop()
        failed = [g for g in got if g[0] == "failed"]
        if failed:
            outcome[reader] = f"{' '.join(failed[0][2:])} {float(failed[0][1]) - stopped:.2f} s after it stopped"
        else:
            outcome[reader] = f"nothing said within {limit:.0f} s"
    return outcome


def row_restart(server: str, outage: float, limit: float) -> dict[str, str]:
    outcome = {}
    for reader in ("nilo", "opencv"):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        camera = Camera(server, "--large", "--fps", "30", port=port)
        process = child("events", reader, camera.url, str(limit), "0")
        try:
            time.sleep(1.0)
            killed = time.monotonic()
            camera.stop()
            time.sleep(outage)
            camera = Camera(server, "--large", "--fps", "30", port=port)
            back = time.monotonic()
            got = lines(process, limit + 30)
        finally:
            camera.stop()
        after = [float(g[1]) for g in got if g[0] == "part" and float(g[1]) > back]
        failed = [g for g in got if g[0] == "failed" and float(g[1]) > killed]
        told = f"{' '.join(failed[0][2:])} at the outage; " if failed else ""
        ended = max((float(g[1]) for g in got), default=back)
        if after:
            outcome[reader] = f"{told}next picture {after[0] - back:.2f} s after the camera was back"
        else:
            outcome[reader] = f"{told}no picture in the {ended - back:.0f} s after the camera was back"
    return outcome


def row_cpu(server: str, count: int, rounds: int, frame: Path) -> dict[str, float]:
    per_picture: dict[str, list[float]] = {"nilo image()": [], "OpenCV read()": [], "nilo bytes only": []}
    env = dict(os.environ, BENCH_FRAME=str(frame))
    for _ in range(rounds):
        for name, reader, decode in (
            ("nilo image()", "nilo", "1"),
            ("OpenCV read()", "opencv", "1"),
            ("nilo bytes only", "nilo", "0"),
        ):
            camera = Camera(server, "--large", "--repeat", "100", "--fps", "0")
            try:
                got = lines(child("cpu", reader, camera.url, str(count), decode, env=env), 600)
            finally:
                camera.stop()
            result = json.loads(" ".join(got[-1]))
            per_picture[name].append(result["cpu"] / result["count"])
    return {name: statistics.median(values) for name, values in per_picture.items()}


def colour_picture(folder: Path, count: int) -> tuple[Path, Path, int]:
    """A 640x480 colour JPEG under a fine grain (OpenCV's encoder, quality
    90), alone and as a file of `count` copies; its size."""
    import cv2
    import numpy as np

    rng = np.random.default_rng(7)
    smooth = cv2.resize(rng.integers(0, 256, (12, 16, 3), dtype=np.uint8), (640, 480), interpolation=cv2.INTER_CUBIC)
    grain = rng.integers(-10, 11, (480, 640, 3))
    picture = np.clip(smooth.astype(int) + grain, 0, 255).astype(np.uint8)
    data = cv2.imencode(".jpg", picture, [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes()
    one, many = folder / "colour.jpg", folder / "colour.mjpeg"
    one.write_bytes(data)
    many.write_bytes(data * count)
    return one, many, len(data)


def row_colour(count: int, rounds: int) -> tuple[dict[str, float], int]:
    per_picture: dict[str, list[float]] = {"nilo": [], "opencv": []}
    with tempfile.TemporaryDirectory() as folder:
        one, many, size = colour_picture(Path(folder), count)
        for _ in range(rounds):
            for reader, path in (("nilo", one), ("opencv", many)):
                got = lines(child("colour", reader, str(path), str(count)), 600)
                result = json.loads(" ".join(got[-1]))
                per_picture[reader].append(result["cpu"] / result["count"])
    return {k: statistics.median(v) for k, v in per_picture.items()}, size


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        mode, reader, *args = sys.argv[2:]
        if mode == "age":
            child_age(reader, args[0], float(args[1]), float(args[2]))
        elif mode == "events":
            child_events(reader, args[0], float(args[1]), float(args[2]))
        elif mode == "colour":
            child_colour(reader, args[0], int(args[1]))
        else:
            child_cpu(reader, args[0], int(args[1]), args[2] == "1")
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--camera-server", default="build/tools/camera_server")
    parser.add_argument("--seconds", type=float, default=20, help="length of the age row (20)")
    parser.add_argument("--stall", type=float, default=5, help="nilo's stall in the stall row (5)")
    parser.add_argument("--limit", type=float, default=120, help="time limit of OpenCV's waits (120)")
    parser.add_argument("--count", type=int, default=1000, help="pictures per CPU round (1000)")
    parser.add_argument("--rounds", type=int, default=3, help="CPU rounds (3)")
    parser.add_argument("--rows", default="cpu,colour,age,stall,restart", help="rows to run (all)")
    a = parser.parse_args()
    rows = set(a.rows.split(","))
    import cv2
    import nilo

    print(f"nilo {nilo.__version__}, OpenCV {cv2.__version__}, Python {sys.version.split()[0]}, "
          f"{os.cpu_count()} cores", flush=True)
    if "cpu" in rows:
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run([a.camera_server, "--dump", folder, "--frames", "1", "--large"], check=True)
            cpu = row_cpu(a.camera_server, a.count, a.rounds, Path(folder) / "frame0.jpg")
    if "colour" in rows:
        colour, colour_size = row_colour(a.count, a.rounds)
    if "age" in rows:
        ages = row_age(a.camera_server, a.seconds)
    if "stall" in rows:
        stall = row_stall(a.camera_server, a.stall, a.limit)
    if "restart" in rows:
        restart = row_restart(a.camera_server, 2.0, a.limit)

    def age_text(values: list[float]) -> str:
        return (f"median {statistics.median(values):.3f} s, max {max(values):.3f} s, "
                f"last {values[-1]:.3f} s ({len(values)} pictures)")

    print()
    print("| row | nilo | OpenCV (FFmpeg) | goal |")
    print("|---|---|---|---|")
    if "age" in rows:
        print(f"| age of the picture handed out, 30/s of ~94 KiB, 200 ms per picture, {a.seconds:.0f} s "
              f"| {age_text(ages['nilo'])} (newest=True) | {age_text(ages['opencv'])} | nilo ≤ 0.1 s throughout |")
    if "stall" in rows:
        print(f"| a camera that stops sending | {stall['nilo']} (stall={a.stall:g} s) | {stall['opencv']} "
              f"| nilo ≤ stall + 1 s |")
    if "restart" in rows:
        print(f"| a camera that restarts (2 s outage) | {restart['nilo']} (reconnect=True) | {restart['opencv']} "
              f"| nilo ≤ 1.5 s |")
    if "cpu" in rows:
        ratio = cpu["nilo image()"] / cpu["OpenCV read()"]
        print(f"| CPU per decoded picture, full speed, ~94 KiB greyscale | {cpu['nilo image()'] * 1e3:.2f} ms "
              f"(part.image()) | {cpu['OpenCV read()'] * 1e3:.2f} ms (read()) | nilo ≤ 1.0× OpenCV: {ratio:.2f}× |")
        print(f"| CPU per picture without decoding | {cpu['nilo bytes only'] * 1e6:.0f} µs (part.data) | — "
              f"| reported |")
    if "colour" in rows:
        print(f"| CPU per decoded picture, decoding alone, a {colour_size // 1024} KiB 640×480 colour picture "
              f"| {colour['nilo'] * 1e3:.2f} ms (part.image()) | {colour['opencv'] * 1e3:.2f} ms (read() of an "
              f"MJPEG file) | reported: {colour['nilo'] / colour['opencv']:.2f}× |")


if __name__ == "__main__":
    main()
