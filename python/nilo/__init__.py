"""nilo: whole parts from cameras, snapshot URLs and files.

A source is opened by URL (http, https, file) with nilo.open(); it hands out
the pictures of a multipart camera stream one by one, or the body of a plain
resource (a snapshot URL, a file) as one part::

    import nilo

    with nilo.open("http://127.0.0.1:8088/camera.mjpg", newest=True) as cam:
        for part in cam:
            print(part.seq, part.content_type, len(part.data))
            picture = part.image()      # numpy array, BGR

Waits release the GIL: sources on other threads read meanwhile. Ctrl-C ends
a wait with KeyboardInterrupt and leaves the source usable. In asyncio,
``async with nilo.open(...)`` and ``async for`` wait off the event loop.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import math
import os
import re
from collections.abc import AsyncIterator, Iterable, Iterator, Mapping
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt

from . import _image, _nilo

__version__: str = _nilo.version()

__all__ = [
    "open",
    "Source",
    "Part",
    "Headers",
    "Error",
    "ArgumentError",
    "ConnectError",
    "TLSError",
    "HTTPError",
    "AuthError",
    "StalledError",
    "Cancelled",
]


# --- Errors ---------------------------------------------------------------


def _mask(url: str) -> str:
    """The URL with the password written in it, if any, masked."""
    return re.sub(r"^([A-Za-z][A-Za-z0-9+.-]*://[^/?#@:]*:)[^/?#@]*@", r"\1***@", url)


class Error(Exception):
    """A source failed, or was refused.

    Attributes: ``status``, the reading interface's status name
    ("NILO_E_TLS" ...); ``reason``, why, in one line; ``url``, the source's
    URL (a password in it masked).
    """

    def __init__(self, status: str, reason: str, url: str) -> None:
        super().__init__(f"{reason} ({status}; {url})")
        self.status = status
        self.reason = reason
        self.url = url


class ArgumentError(Error, ValueError):
    """The URL, or an option, cannot be used (NILO_E_URL, NILO_E_ARG)."""


class ConnectError(Error):
    """The host name was not found, or no address accepted a connection."""


class TLSError(Error):
    """The certificate is not trusted, or the TLS handshake failed.

    ``fingerprint``: the SHA-256 fingerprint of the server's certificate
    (AA:BB:...), to check and then pin (``pin=``); "" if no certificate was
    seen.
    """

    def __init__(self, status: str, reason: str, url: str, fingerprint: str = "") -> None:
        super().__init__(status, reason, url)
        self.fingerprint = fingerprint


class HTTPError(Error):
    """A final answer of 300 or more that is not followed; ``code``: its status code."""

    def __init__(self, status: str, reason: str, url: str, code: int = 0) -> None:
        super().__init__(status, reason, url)
        self.code = code


class AuthError(Error):
    """401: no credentials, or wrong ones."""


class StalledError(Error):
    """No byte came for ``stall`` seconds."""


class Cancelled(Error):
    """Source.cancel() was called (or the source was closed); final."""


_CLASSES: dict[str, type[Error]] = {
    "NILO_E_ARG": ArgumentError,
    "NILO_E_URL": ArgumentError,
    "NILO_E_RESOLVE": ConnectError,
    "NILO_E_CONNECT": ConnectError,
    "NILO_E_TLS": TLSError,
    "NILO_E_HTTP": HTTPError,
    "NILO_E_AUTH": AuthError,
    "NILO_E_STALLED": StalledError,
    "NILO_CANCELLED": Cancelled,
}


# --- Parts ----------------------------------------------------------------

_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")


class Headers(Mapping[str, str]):
    """Header fields, looked up by name in any case.

    Iterating gives the names as received; a name received more than once
    has its values joined with ", ".
    """

    __slots__ = ("_fields",)

    def __init__(self, text: str = "") -> None:
        fields: dict[str, tuple[str, str]] = {}
        for line in text.splitlines():
            name, colon, value = line.partition(":")
            # A status line and anything else that is not a field is left out.
            if not colon or not _TOKEN.fullmatch(name):
                continue
            value = value.strip(" \t")
            key = name.lower()
            if key in fields:
                fields[key] = (fields[key][0], fields[key][1] + ", " + value)
            else:
                fields[key] = (name, value)
        self._fields = fields

    def __getitem__(self, name: str) -> str:
        return self._fields[name.lower()][1]

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name.lower() in self._fields

    def __iter__(self) -> Iterator[str]:
        return (name for name, _ in self._fields.values())

    def __len__(self) -> int:
        return len(self._fields)

    def __repr__(self) -> str:
        return f"Headers({dict(self.items())!r})"


class Part:
    """One part: a picture of a stream, a snapshot, a file or body.

    Attributes:
        data: the part's bytes.
        seq: 1, 2, 3 ... over the source's life, reconnects included; a gap
            means parts were dropped (newest=True).
        time: when its last byte arrived, in seconds since the epoch
            (time.time()'s clock).
        content_type: its Content-Type ("" if none).
        headers: its header fields (a plain body: the response's), by name
            in any case.
        piece, last: a plain body larger than max_part comes in pieces;
            ``last`` marks the final one.
    """

    __slots__ = ("data", "seq", "time", "content_type", "_flags", "_header_text", "_headers")

    def __init__(self, data: bytes, seq: int, time_ns: int, content_type: str, headers: str, flags: int) -> None:
        self.data = data
        self.seq = seq
        self.time = time_ns / 1e9
        self.content_type = content_type
        self._flags = flags
        self._header_text = headers
        self._headers: Headers | None = None

    @property
    def headers(self) -> Headers:
        if self._headers is None:
            self._headers = Headers(self._header_text)
        return self._headers

    @property
    def piece(self) -> bool:
        return bool(self._flags & _nilo.PART_PIECE)

    @property
    def last(self) -> bool:
        return bool(self._flags & _nilo.PART_LAST)

    def image(self) -> npt.NDArray[np.uint8]:
        """The picture, decoded: a numpy array of height x width x 3 bytes in
        BGR order (OpenCV's), by OpenCV when it can be imported, else by
        Pillow. Decoded from ``data`` itself, without copying it. Raises
        ValueError when the part is not a picture."""
        return _image.decode(self.data)

    def __repr__(self) -> str:
        return f"<nilo.Part seq={self.seq} {self.content_type or 'no type'} {len(self.data)} bytes>"


# --- Options --------------------------------------------------------------


def _milliseconds(name: str, seconds: object) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} is in seconds (int or float), not {type(seconds).__name__}")
    if not math.isfinite(seconds):
        raise ValueError(f"{name}={seconds!r}: not a finite number of seconds")
    # Up, so that a short positive wait is never "no wait at all".
    return math.ceil(seconds * 1000)


def _flag(name: str, value: object) -> str:
    if not isinstance(value, bool):
        raise TypeError(f"{name} is True or False, not {type(value).__name__}")
    return "1" if value else "0"


def _text(name: str, value: object) -> str:
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str):
        raise TypeError(f"{name} is a str, not {type(value).__name__}")
    return value


def _header_pairs(headers: object) -> list[tuple[str, str]]:
    if isinstance(headers, Mapping):
        pairs = list(headers.items())
    elif isinstance(headers, Iterable) and not isinstance(headers, (str, bytes)):
        pairs = list(headers)
    else:
        raise TypeError(f"headers is a dict or a list of (name, value) pairs, not {type(headers).__name__}")
    checked = []
    for pair in pairs:
        if not (isinstance(pair, tuple) and len(pair) == 2 and all(isinstance(x, str) for x in pair)):
            raise TypeError("headers: each entry is a (name, value) pair of str")
        name, value = pair
        # Checked here so that a refusal never quotes the value, which may
        # be a secret.
        if not _TOKEN.fullmatch(name):
            raise ValueError(f"headers: {name!r} is not a header name")
        checked.append((name, value))
    return checked


def _options(
    timeout: float | None,
    read_timeout: float | None,
    stall: float | None,
    poll: float | None,
    ca_file: str | os.PathLike[str] | None,
    pin: str | Iterable[str] | None,
    max_part: int | None,
    newest: bool | None,
    reconnect: bool | None,
    user: str | None,
    password: str | None,
    headers: Mapping[str, str] | Iterable[tuple[str, str]] | None,
) -> tuple[_nilo.Options, int]:
    """The reading interface's options, and read-timeout in ms."""
    # (keyword, key, value, whether the value may be shown in a refusal)
    entries: list[tuple[str, str, str, bool]] = []
    read_ms = 5000
    for name, key, seconds in (
        ("timeout", "connect-timeout", timeout),
        ("read_timeout", "read-timeout", read_timeout),
        ("stall", "stall-timeout", stall),
        ("poll", "poll", poll),
    ):
        if seconds is not None:
            ms = _milliseconds(name, seconds)
            entries.append((name, key, str(ms), True))
            if name == "read_timeout":
                read_ms = ms
    if ca_file is not None:
        entries.append(("ca_file", "ca-file", _text("ca_file", ca_file), True))
    if pin is not None:
        pins = [pin] if isinstance(pin, str) else list(pin)
        entries += [("pin", "pin", _text("pin", p), True) for p in pins]
    if max_part is not None:
        if isinstance(max_part, bool) or not isinstance(max_part, int):
            raise TypeError(f"max_part is a number of bytes (int), not {type(max_part).__name__}")
        entries.append(("max_part", "max-part", str(max_part), True))
    if newest is not None:
        entries.append(("newest", "newest", _flag("newest", newest), True))
    if reconnect is not None:
        entries.append(("reconnect", "reconnect", _flag("reconnect", reconnect), True))
    if user is not None:
        entries.append(("user", "user", _text("user", user), True))
    if password is not None:
        entries.append(("password", "password", _text("password", password), False))
    if headers is not None:
        entries += [("headers", "header", f"{n}: {v}", False) for n, v in _header_pairs(headers)]

    options = _nilo.Options()
    for name, key, value, shown in entries:
        reason = options.set(key, value)
        if reason:
            if name in ("timeout", "read_timeout", "stall", "poll"):
                raise ValueError(f"{name} (seconds) refused: {reason}")
            raise ValueError(f"{name}={value!r} refused: {reason}" if shown else f"{name} refused: {reason}")
    return options, read_ms


# --- Sources --------------------------------------------------------------


class Source:
    """An open source: its parts, its state, and how to stop it.

    Made by nilo.open(). Iterating gives its parts until it ends (waiting
    through read timeouts); a failure raises a nilo.Error. ``with`` and
    ``async with`` close it.

    Threads: one thread at a time reads it (calls from several wait for each
    other); cancel(), close(), http_status and reconnects from any thread.
    """

    def __init__(self, url: str, options: _nilo.Options, read_ms: int, reconnect: bool) -> None:
        self._shown_url = _mask(url)
        self._reader = _nilo.Reader(url, options)
        self._read_ms = read_ms
        self._reconnect = reconnect
        self._connected = False
        self._finished = False
        # A part that came while an asyncio wait was being cancelled: the
        # next call hands it out.
        self._pending: collections.deque[Part] = collections.deque()
        self._worker: concurrent.futures.ThreadPoolExecutor | None = None

    @property
    def url(self) -> str:
        """The source's URL, a password written in it masked."""
        return self._shown_url

    # -- failures

    def _fail(self, status: int, reason: str) -> NoReturn:
        name = _nilo.status_name(status)
        cls = _CLASSES.get(name, Error)
        if cls is TLSError:
            raise TLSError(name, reason, self._shown_url, self._reader.fingerprint)
        if cls is HTTPError:
            raise HTTPError(name, reason, self._shown_url, self._reader.http_status)
        raise cls(name, reason, self._shown_url)

    # -- connecting

    def _connect(self) -> None:
        status, reason = self._reader.connect()
        if status == _nilo.INTERRUPTED:
            return
        if status != _nilo.OK and self._reconnect:
            # With reconnect, a failure that may pass comes back once and the
            # reading thread goes on trying; a final one comes back again.
            status, reason = self._reader.connect()
        if status != _nilo.OK:
            self._fail(status, reason)
        self._connected = True

    # -- parts

    def _answer(self, answer: tuple[int, Any]) -> Part | None:
        status, payload = answer
        if status == _nilo.OK:
            return Part(*payload)
        if status == _nilo.FINISHED:
            self._finished = True
            return None
        if status in (_nilo.TIMEOUT, _nilo.INTERRUPTED):
            return None
        self._fail(status, payload)

    def _through(self) -> Part | _Interrupted | None:
        """The next part, waiting through read timeouts; None at the end."""
        if self._pending:
            return self._pending.popleft()
        if not self._connected:
            self._connect()
            if not self._connected:
                return _INTERRUPTED
        status, payload = self._reader.next(0, True)
        if status == _nilo.INTERRUPTED:
            return _INTERRUPTED
        return self._answer((status, payload))

    def next(self, timeout: float | None = None) -> Part | None:
        """The next part, or None when none came within ``timeout`` seconds
        (default: read_timeout) or when the source has ended (then
        ``finished`` is True). Raises a nilo.Error when the source fails.
        """
        if self._pending:
            return self._pending.popleft()
        ms = self._read_ms if timeout is None else _milliseconds("timeout", timeout)
        if ms < 0:
            raise ValueError(f"timeout={timeout!r}: a wait is 0 seconds or more")
        ms = min(ms, _LONGEST_WAIT_MS)
        if not self._connected:
            self._connect()
        return self._answer(self._reader.next(ms, False))

    def __iter__(self) -> Iterator[Part]:
        return self

    def __next__(self) -> Part:
        part = self._through()
        if part is None or part is _INTERRUPTED:
            raise StopIteration
        return part  # type: ignore[return-value]

    @property
    def finished(self) -> bool:
        """True once the source has ended properly: no more parts."""
        return self._finished

    # -- stopping

    def cancel(self) -> None:
        """Stops the source for good, from any thread: a waiting call (and
        every later one) raises nilo.Cancelled."""
        self._reader.cancel()

    def close(self) -> None:
        """Cancels what waits on the source, then closes it. From any thread;
        again does nothing."""
        self._reader.close()
        if self._worker is not None:
            self._worker.shutdown(wait=False)

    @property
    def closed(self) -> bool:
        return self._reader.closed

    def __enter__(self) -> Source:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        reader = getattr(self, "_reader", None)
        if reader is not None:
            reader.close()

    # -- state

    @property
    def http_status(self) -> int:
        """The status code of the last response (0 before one)."""
        return self._reader.http_status

    @property
    def reconnects(self) -> int:
        """How often the source has opened its URL again after the first time."""
        return self._reader.reconnects

    def log(self) -> str:
        """The protocol log since the last call (requests, response and part
        headers, what failed), secrets masked. Waits for a call in progress
        on another thread."""
        return self._reader.log()

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("finished" if self._finished else "open")
        return f"<nilo.Source {self._shown_url} {state}>"

    # -- asyncio

    async def _off_loop(self, call: Any) -> Any:
        """Runs call() on the source's own thread. A cancelled task ends the
        wait through nilo_interrupt, leaving the source usable."""
        if self._worker is None:
            self._worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="nilo")
        future = asyncio.get_running_loop().run_in_executor(self._worker, call)
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            self._reader.interrupt()
            # The call ends within a slice; until it has, the source is not
            # free for the next one, and the interrupt must stay raised.
            while not future.done():
                try:
                    await asyncio.wait([future])
                except asyncio.CancelledError:
                    pass
            self._reader.clear_interrupt()
            # A failure stays with the source (the next call raises it); a
            # part that came meanwhile is the next one handed out.
            if not future.cancelled() and future.exception() is None and isinstance(future.result(), Part):
                self._pending.append(future.result())
            raise

    async def __aenter__(self) -> Source:
        if not self._connected:
            await self._off_loop(self._connect_or_interrupted)
        return self

    def _connect_or_interrupted(self) -> None:
        self._connect()

    async def __aexit__(self, *exc: object) -> None:
        # close() waits for the source's thread to end its call.
        await asyncio.get_running_loop().run_in_executor(None, self.close)

    def __aiter__(self) -> AsyncIterator[Part]:
        return self

    async def __anext__(self) -> Part:
        part = await self._off_loop(self._through)
        if part is None or part is _INTERRUPTED:
            raise StopAsyncIteration
        return part  # type: ignore[no-any-return]


# What one call of the extension can wait (about 24 days).
_LONGEST_WAIT_MS = 2**31 - 1


class _Interrupted:
    """What an interrupted wait returns (only a cancelled asyncio task sees it)."""


_INTERRUPTED = _Interrupted()


def open(
    url: str,
    *,
    timeout: float | None = None,
    read_timeout: float | None = None,
    stall: float | None = None,
    poll: float | None = None,
    ca_file: str | os.PathLike[str] | None = None,
    pin: str | Iterable[str] | None = None,
    max_part: int | None = None,
    newest: bool | None = None,
    reconnect: bool | None = None,
    user: str | None = None,
    password: str | None = None,
    headers: Mapping[str, str] | Iterable[tuple[str, str]] | None = None,
) -> Source:
    """Opens a source: an http, https or file URL.

    Connects (lookup, connect, TLS, redirects, a 401 answered) up to the
    response's header and raises a nilo.Error when that fails; with
    reconnect=True, only for a failure that is final. Called inside a
    running asyncio event loop it does not wait: ``async with`` (or the
    first part) connects, off the loop.

    Options (None: the library's default; times in seconds):
        timeout: the whole connect, redirects included (10).
        read_timeout: how long next() waits for a part by default (5).
        stall: no byte for this long fails the source with StalledError
            (30; 0 never).
        poll: the URL is a snapshot, fetched at every multiple of this
            interval counted from the epoch, each body one part.
        newest: a program slower than its camera gets the newest whole
            part; older ones are dropped (seq shows the gap).
        reconnect: a failure, or the end of a stream, opens the URL again
            (1 s apart, up to 30 s in a long outage); seq goes on. Never
            for 401, 4xx but 408 and 429, an untrusted certificate.
        ca_file: a PEM file of certificates trusted beside the system's.
        pin: SHA-256 fingerprint(s) of certificates accepted as they are
            ("AA:BB:...", alone or as "host=FP"; a str or a list).
        max_part: bytes; a larger multipart part fails, a larger plain body
            comes in pieces (16 MiB).
        user, password: answer a 401 challenge (Basic, Digest) of the URL's
            own scheme, host and port.
        headers: extra request header fields, a dict or (name, value) pairs,
            sent to the URL's own scheme, host and port.

    Unknown keywords raise TypeError; values refused raise ValueError with
    the reason.
    """
    if not isinstance(url, str):
        raise TypeError(f"url is a str, not {type(url).__name__}")
    options, read_ms = _options(
        timeout, read_timeout, stall, poll, ca_file, pin, max_part, newest, reconnect, user, password, headers
    )
    source = Source(url, options, read_ms, bool(reconnect))
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        # No event loop runs on this thread: connect now.
        try:
            source._connect()
        except BaseException:
            source.close()
            raise
    return source
