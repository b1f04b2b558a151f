"""The peers of the Python tests: the bundled camera server on free loopback
ports, a small HTTP server for answers the camera does not give, and a
self-signed certificate. tools/test.sh names the camera server in
NILO_CAMERA_SERVER; without it, build/tools/camera_server of this checkout.
"""

from __future__ import annotations

import faulthandler
import http.server
import os
import select
import signal
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CAMERA_SERVER = Path(os.environ.get("NILO_CAMERA_SERVER", ROOT / "build" / "tools" / "camera_server"))

# Each test gets this long before the run is ended with every thread's stack.
TEST_LIMIT_S = 60


@pytest.fixture(autouse=True)
def time_limit():
    faulthandler.dump_traceback_later(TEST_LIMIT_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def pytest_configure(config):
    if not CAMERA_SERVER.is_file():
        raise pytest.UsageError(
            f"no camera server at {CAMERA_SERVER}: build it (cmake --build build --target camera_server) "
            "or name it in NILO_CAMERA_SERVER"
        )
    import nilo

    # The installed package, with its compiled part: not this folder's sources.
    if Path(nilo.__file__).resolve().is_relative_to(ROOT / "python"):
        raise pytest.UsageError(f"nilo is imported from the source tree ({nilo.__file__}), not installed")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Camera:
    """A camera_server process; `args` are its options."""

    def __init__(self, *args: str, port: int = 0) -> None:
        self.args = args
        self.process = subprocess.Popen(
            [str(CAMERA_SERVER), "--port", str(port), *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"camera_server {' '.join(args)} did not start: {line!r}")
        self.port = int(line.split()[2])

    def url(self, path: str = "/camera.mjpg", scheme: str = "http") -> str:
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def pause(self) -> None:
        """The camera stops sending; its connections stay open."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        self.process.send_signal(signal.SIGCONT)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        self.process.wait(10)
        self.process.stdout.close()


@pytest.fixture
def camera():
    """camera(*options, port=0): a started camera server, stopped after the test."""
    started: list[Camera] = []

    def start(*args: str, port: int = 0) -> Camera:
        started.append(Camera(*args, port=port))
        return started[-1]

    yield start
    for c in started:
        c.stop()


@pytest.fixture(scope="session")
def served_frames(tmp_path_factory):
    """served_frames(n, *options): the camera's first n pictures, exactly as served."""
    made: dict[tuple, list[bytes]] = {}

    def frames(n: int, *args: str) -> list[bytes]:
        key = (n, *args)
        if key not in made:
            folder = tmp_path_factory.mktemp("frames")
            subprocess.run(
                [str(CAMERA_SERVER), "--dump", str(folder), "--frames", str(n), *args], check=True, timeout=60
            )
            made[key] = [(folder / f"frame{k}.jpg").read_bytes() for k in range(n)]
        return made[key]

    return frames


class Certificate:
    def __init__(self, folder: Path) -> None:
        self.cert = folder / "camera.pem"
        self.key = folder / "camera-key.pem"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", str(self.key), "-out", str(self.cert), "-days", "2", "-subj", "/CN=nilo test camera",
             "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"],
            check=True, capture_output=True, timeout=60,
        )
        out = subprocess.run(
            ["openssl", "x509", "-in", str(self.cert), "-noout", "-fingerprint", "-sha256"],
            check=True, capture_output=True, text=True, timeout=60,
        ).stdout
        self.fingerprint = out.strip().split("=", 1)[1].upper()


@pytest.fixture(scope="session")
def certificate(tmp_path_factory) -> Certificate:
    """A self-signed certificate for 127.0.0.1, its key and fingerprint."""
    return Certificate(tmp_path_factory.mktemp("tls"))


class WebServer:
    """Answers GET /missing with 404 and anything else with a small body;
    keeps the request headers it got."""

    def __init__(self) -> None:
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                requests.append(dict(self.headers.items()))
                status, body = (404, b"not here") if self.path == "/missing" else (200, b"hello")
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args: object) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def web():
    server = WebServer()
    yield server
    server.stop()


def run_python(code: str, *args: str, timeout: float = 30) -> subprocess.CompletedProcess:
    """Runs code in a new interpreter of the same environment."""
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)
