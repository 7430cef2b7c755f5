"""The server of kestrel-odds serve (the `web` extra): the page, its script,
style and charting library, and the JSON API of kestrel_odds.cli.api, as an
ASGI application (Starlette) served by uvicorn.

It answers only requests for itself: the Host header must name the address
it listens on (a page elsewhere cannot reach it through a name of its own
that resolves here), a request that a page of another site makes is refused,
and no response carries a CORS header. The page's files are read once, when
the server starts: no request reads or writes a file. A request's work runs
on a worker thread, at most one per core at once (a sweep, which works on
every core itself, one at a time), and stops when its client goes away or
the server stops.

GET /api/odds, /api/season and /api/sweep take their fields in the query
string and answer as kestrel_odds.cli.api does: 200 and the command's JSON; 400
and {"error": the command's line, "field": the field it is about} for a
refused setting; 422 and {"error": ...} for work the engine refuses. With
progress=1 the answer is a line of JSON per event instead, as it comes
(application/x-ndjson): {"progress": share done, "stage": what is being
worked out} now and then while the work lasts, then {"result": the
document} or {"error": ..., "field": null, "status": 422}. GET /api/ lists
the endpoints.
"""
import contextlib
import hashlib
import importlib.resources
import importlib.util
import ipaddress
import json
import os
import socket
import sys
import threading
import traceback
import webbrowser
from collections.abc import Collection, Mapping
from pathlib import Path
from typing import IO, Any, Final

import anyio
import anyio.to_thread
import uvicorn
from starlette.applications import Starlette
from starlette.datastructures import Headers
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from . import api
from .output import Failure

# How often a long answer tells its progress, in seconds.
PROGRESS_EVERY: Final = 0.1
# How long the server waits for answers still going when it stops, in seconds.
SHUTDOWN_WAIT: Final = 2
# The page's own files, in the package's folder `page`, and the charting
# library's browser bundle, from its Python package.
PAGE_FILES: Final = {"index.html": "text/html; charset=utf-8", "page.js": "text/javascript; charset=utf-8",
                     "page.css": "text/css; charset=utf-8"}
CHARTS: Final = ("plotly", "package_data/plotly.min.js")

# On every response.
HEADERS: Final = {
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cross-Origin-Resource-Policy": "same-origin",
    "Cross-Origin-Opener-Policy": "same-origin",
    "X-Frame-Options": "DENY",
    "Content-Security-Policy": ("default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                                "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'"),
}


# ---- The page's files ---------------------------------------------------------------------------

class Asset:
    """A file the server hands out, held in memory: its bytes, type and tag."""

    def __init__(self, body: bytes, media_type: str) -> None:
        self.body = body
        self.media_type = media_type
        self.etag = '"' + hashlib.sha256(body).hexdigest()[:32] + '"'


def charts_bundle() -> Path:
    """The charting library's browser bundle, in its Python package (not imported for it)."""
    package, name = CHARTS
    spec = importlib.util.find_spec(package)
    if spec is None or not spec.submodule_search_locations:
        raise Failure(f"the charting library's package {package!r} is not installed")
    return Path(next(iter(spec.submodule_search_locations))) / name


def assets() -> dict[str, Asset]:
    """Every file the server hands out, by the name of its address, read now."""
    page = importlib.resources.files(__package__ or "kestrel_odds.cli") / "page"
    found = {name: Asset(page.joinpath(name).read_bytes(), media_type) for name, media_type in PAGE_FILES.items()}
    found["plotly.min.js"] = Asset(charts_bundle().read_bytes(), "text/javascript; charset=utf-8")
    return found


# ---- Requests for itself only ----------------------------------------------------------------

async def _plain(send: Send, status: int, text: str) -> None:
    body = text.encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"), (b"content-length", str(len(body)).encode()),
                            *((k.lower().encode(), v.encode()) for k, v in HEADERS.items())]})
    await send({"type": "http.response.body", "body": body})


class Guard:
    """Lets through to `app` only the requests for this server: a Host among
    `hosts` (421 otherwise), no Origin but its own and no fetch from another
    site (403 otherwise); puts HEADERS on every response."""

    def __init__(self, app: ASGIApp, hosts: Collection[str]) -> None:
        self._app = app
        self._hosts = frozenset(host.lower() for host in hosts)
        self._origins = frozenset(f"http://{host}" for host in self._hosts)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            if scope["type"] == "websocket":
                await send({"type": "websocket.close", "code": 1008})
                return
            await self._app(scope, receive, send)
            return
        headers = Headers(scope=scope)
        hosts = headers.getlist("host")
        if len(hosts) != 1 or hosts[0].lower() not in self._hosts:
            await _plain(send, 421, "this server answers requests for itself only: "
                                    f"{', '.join(sorted(self._origins))}\n")
            return
        origin = headers.get("origin")
        if (origin is not None and origin.lower() not in self._origins) or \
                headers.get("sec-fetch-site") in ("cross-site", "same-site"):
            await _plain(send, 403, "this server answers its own page only\n")
            return

        async def with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                message = {**message, "headers": [*message.get("headers", []),
                                                  *((k.lower().encode(), v.encode()) for k, v in HEADERS.items())]}
            await send(message)

        await self._app(scope, receive, with_headers)


# ---- The API's answers ----------------------------------------------------------------------------

class Server:
    """What every request shares: the page's files, whether the server is
    stopping, and the limit on the work done at once."""

    def __init__(self, files: Mapping[str, Asset], workers: int | None = None) -> None:
        self.files = files
        self.stopping = threading.Event()
        self._workers = workers or max(2, os.cpu_count() or 2)
        self._limiter: anyio.CapacityLimiter | None = None
        self._sweeps: anyio.CapacityLimiter | None = None

    @property
    def limiter(self) -> anyio.CapacityLimiter:
        if self._limiter is None:  # (made in the event loop's own thread)
            self._limiter = anyio.CapacityLimiter(self._workers)
        return self._limiter

    @property
    def sweeps(self) -> anyio.CapacityLimiter:
        """One sweep at a time: a sweep's pool works on every core itself."""
        if self._sweeps is None:  # (made in the event loop's own thread)
            self._sweeps = anyio.CapacityLimiter(1)
        return self._sweeps


def _json(document: object) -> bytes:
    return (json.dumps(document, allow_nan=False, separators=(",", ":")) + "\n").encode()


class Answer(Response):
    """The answer of an API request read and checked: its work on a worker
    thread, abandoned when the client goes away; told whole (the command's
    JSON) or, `streamed`, as lines of progress and then the result."""

    def __init__(self, server: Server, endpoint: api.Endpoint, args: Any, curves: bool, streamed: bool) -> None:
        super().__init__(media_type="application/x-ndjson" if streamed else "application/json")
        self._server, self._endpoint, self._args, self._curves, self._streamed = server, endpoint, args, curves, streamed

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        gone = threading.Event()
        job = api.Job(gone, self._server.stopping)
        outcome: tuple[int, dict[str, Any]] | None = None

        async def watch() -> None:
            while (await receive())["type"] != "http.disconnect":
                pass
            gone.set()

        async with anyio.create_task_group() as tasks:
            tasks.start_soon(watch)
            if self._streamed:
                await self._start(send, 200)
                tasks.start_soon(self._tell_progress, job, send)
            outcome = await self._work(job)
            tasks.cancel_scope.cancel()
        if outcome is None:
            if gone.is_set():
                return  # nobody is waiting for it
            outcome = 503, {"error": "the server is stopping", "field": None}
        status, document = outcome
        if self._streamed:
            line = {"result": document} if status == 200 else {**document, "status": status}
            await send({"type": "http.response.body", "body": _json(line)})
            return
        body = (api.text(document) if status == 200 else json.dumps(document, allow_nan=False) + "\n").encode()
        await self._start(send, status, len(body))
        await send({"type": "http.response.body", "body": body})

    async def _start(self, send: Send, status: int, length: int | None = None) -> None:
        headers = [(b"content-type", (self.media_type or "").encode()), (b"cache-control", b"no-store")]
        if length is not None:
            headers.append((b"content-length", str(length).encode()))
        await send({"type": "http.response.start", "status": status, "headers": headers})

    async def _work(self, job: api.Job) -> tuple[int, dict[str, Any]] | None:
        try:
            async with self._server.sweeps if self._endpoint.name == "sweep" else contextlib.nullcontext():
                document = await anyio.to_thread.run_sync(self._endpoint.work, self._args, job, self._curves,
                                                          limiter=self._server.limiter)
        except api.Abandoned:
            return None
        except Failure as failure:
            return 422, {"error": str(failure), "field": None}
        except Exception as error:  # noqa: BLE001 - a fault of ours, told to the client and on stderr
            traceback.print_exc(file=sys.stderr)
            return 500, {"error": f"internal error: {type(error).__name__}: {error}", "field": None}
        return 200, document

    @staticmethod
    async def _tell_progress(job: api.Job, send: Send) -> None:
        told = None
        while True:
            await anyio.sleep(PROGRESS_EVERY)
            now = (job.stage_name, round(job.done, 3))
            if now != told:
                told = now
                await send({"type": "http.response.body", "body": _json({"progress": now[1], "stage": now[0]}),
                            "more_body": True})


def application(server: Server, hosts: Collection[str]) -> ASGIApp:
    """The whole server: the page at /, its files at /static/NAME, the API at
    /api/NAME, behind the Guard for `hosts` (each "host:port")."""

    def asset(name: str, request: Request) -> Response:
        found = server.files.get(name)
        if found is None:
            return Response("no such file\n", 404, media_type="text/plain")
        headers = {"ETag": found.etag, "Cache-Control": "no-cache"}
        if request.headers.get("if-none-match") == found.etag:
            return Response(status_code=304, headers=headers)
        return Response(found.body, headers=headers, media_type=found.media_type)

    async def page(request: Request) -> Response:
        return asset("index.html", request)

    async def static(request: Request) -> Response:
        name = request.path_params["name"]
        return asset(name, request) if name != "index.html" else Response("no such file\n", 404)

    async def listing(request: Request) -> Response:
        del request
        return JSONResponse(api.index(), headers={"Cache-Control": "no-store"})

    async def answer(request: Request) -> Response:
        endpoint = api.ENDPOINTS.get(request.path_params["name"])
        if endpoint is None:
            return JSONResponse({"error": f"no such endpoint (the endpoints: {', '.join(api.ENDPOINTS)})",
                                 "field": None}, 404)
        pairs = request.query_params.multi_items()
        streamed = ("progress", "1") in pairs
        try:
            args, curves = api.read(endpoint, [(k, v) for k, v in pairs if k != "progress"])
        except api.Refused as refused:
            return JSONResponse({"error": refused.message, "field": refused.field}, 400,
                                headers={"Cache-Control": "no-store"})
        return Answer(server, endpoint, args, curves, streamed)

    routes = [Route("/", page), Route("/static/{name}", static), Route("/api/", listing),
              Route("/api/{name}", answer)]
    return Guard(Starlette(routes=routes), hosts)


# ---- Serving -----------------------------------------------------------------------------------------

class _Uvicorn(uvicorn.Server):
    """uvicorn's server, which stops every answer's work as it begins to stop."""

    def __init__(self, config: uvicorn.Config, stopping: threading.Event) -> None:
        super().__init__(config)
        self._stopping = stopping

    def handle_exit(self, sig: int, frame: Any) -> None:
        self._stopping.set()
        super().handle_exit(sig, frame)


def listening(host: str, port: int) -> socket.socket:
    """A socket listening on `host` and `port` (0: a free one)."""
    try:
        family, _, _, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
        return socket.create_server(address[:2], family=family)
    except OSError as error:
        why = os.strerror(error.errno) if error.errno else str(error)
        raise Failure(f"cannot listen on {host} port {port}: {why}") from None


def names(sock: socket.socket, given: str | None = None) -> tuple[str, list[str]]:
    """The address of the page, and every "host:port" a request may name:
    its address, the name it was given (--host), and where it listens on
    every address, the machine's names and addresses."""
    address, port = sock.getsockname()[:2]
    shown = f"[{address}]" if ":" in address else address
    ip = ipaddress.ip_address(address)
    hosts = {shown}
    if given:
        hosts.add(f"[{given}]" if ":" in given else given)
    if ip.is_loopback or ip.is_unspecified:
        hosts |= {"127.0.0.1", "localhost", "[::1]"}
    if ip.is_unspecified:
        hosts |= {socket.gethostname(), socket.getfqdn()}
        with contextlib.suppress(OSError):
            for *_, found in socket.getaddrinfo(socket.gethostname(), None, type=socket.SOCK_STREAM):
                hosts.add(f"[{found[0]}]" if ":" in str(found[0]) else str(found[0]))
        shown = "127.0.0.1"
    return f"http://{shown}:{port}/", [f"{host}:{port}" for host in sorted(hosts)]


def serve(host: str, port: int, open_page: bool, out: IO[str]) -> None:
    """Serves the page on `host` and `port` until Ctrl+C (KeyboardInterrupt then)."""
    server = Server(assets())
    sock = listening(host, port)
    with contextlib.closing(sock):
        url, hosts = names(sock, host)
        if not ipaddress.ip_address(sock.getsockname()[0]).is_loopback:
            print(f"kestrel-odds: warning: serving on {host}, not on this machine's own address: any machine that "
                  "reaches it can use the page (there is no login)", file=sys.stderr)
        print(f"serving the page at {url} (Ctrl+C stops it)", file=out)
        out.flush()
        if open_page:
            # (a browser in the terminal would hold it: the server starts meanwhile)
            threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
        config = uvicorn.Config(application(server, hosts), log_config=None, log_level="warning", access_log=False,
                                lifespan="off", loop="asyncio", http="h11", ws="none", interface="asgi3", server_header=False,
                                timeout_graceful_shutdown=SHUTDOWN_WAIT)
        _Uvicorn(config, server.stopping).run(sockets=[sock])
