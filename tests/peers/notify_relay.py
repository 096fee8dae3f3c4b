#!/usr/bin/env python3
"""A notification relay for tests: what a notification service must speak to tovifs.

Mounts post encrypted message bodies and hold long-poll watches; the relay never sees more
than the channel hash, the database id, the token, the random text and opaque bytes.

  PUT /notify/{hash}/{dbid}/{token}/{rand}      body: one message body (chunked or with a
                                                length); fanned out as one frame to every
                                                open watch of {hash} but those of the
                                                posting database id
  GET /subscribe/{hash}/{dbid}/{token}/{rand}[?hb=N]
                                                held until a message arrives (then 200 and a
                                                stream of frames) or until the idle limit
                                                passes (504); with hb=N the answer starts at
                                                once and carries an empty frame every N s

{hash} is 64 lowercase hex digits, {dbid} decimal, {rand} 16 hex digits and {token} the
decimal CRC-32C of the shared 8-byte tag, {hash} and {rand}; a request whose token does not
match is answered 403. A frame is a length prefix of 1 to 4 bytes (UTF-8-shaped, each longer
form starting where the shorter ends) and the body; an empty frame is a heartbeat.

Test controls (JSON bodies, loopback only):
  GET  /_stats    counters: posts, posting_dbs (distinct database ids that posted), post_bytes,
                  watches (watch requests seen), open_watches, frames, rejected, redirects
                  (redirect answers given), garbled (requests that were not HTTP at all, such
                  as a TLS hello), posts_by_db (database id -> posts), open_by_channel
                  (channel hash -> open watches) and id (the --id the relay was started with)
  POST /_control  {"split": bool}            write every frame one byte at a time
                  {"oversized": n}           the next n frames carry a prefix of 65537
                  {"garbage": n}             the next n frames are preceded by 0x80 0x80
                  {"drop": true}             cut every open watch stream (no end chunk)
                  {"post_status": [codes]}   answer the next posts with these statuses
                                             (the bodies are not relayed)
                  {"post_silence": seconds}  hold the next post this long before answering
                  {"idle": seconds}          the idle limit of a watch (default 30)
                  {"echo": bool}             also deliver a body to the watches of the
                                             database id that posted it (default off)
                  {"redirect": {"hops": n, "scheme": s}}
                                             answer every watch with 307 redirects through
                                             /hop/1/... to /hop/n/..., which is served; with
                                             "scheme" the first Location names that scheme
                                             (e.g. "https") on this host and port; hops 0
                                             turns redirects off

Usage: notify_relay.py --port N [--tag TAG] [--idle SECONDS] [--id TEXT]
"""
import argparse
import json
import re
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

PATH = re.compile(r"^(?:/hop/([0-9]+))?/(notify|subscribe)/([0-9a-f]{64})/([0-9]{1,20})/([0-9]{1,10})/([0-9a-f]{16})$")


def crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def frame_prefix(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x880:
        v = n - 0x80
        return bytes([0xC0 | (v >> 6), 0x80 | (v & 0x3F)])
    if n < 0x10880:
        v = n - 0x880
        return bytes([0xE0 | (v >> 12), 0x80 | ((v >> 6) & 0x3F), 0x80 | (v & 0x3F)])
    v = n - 0x10880
    return bytes([0xF0 | ((v >> 18) & 7), 0x80 | ((v >> 12) & 0x3F), 0x80 | ((v >> 6) & 0x3F),
                  0x80 | (v & 0x3F)])


class Watch:
    def __init__(self, channel, dbid):
        self.channel = channel
        self.dbid = dbid
        self.frames = []
        self.cond = threading.Condition()
        self.dropped = False


class Relay:
    def __init__(self, tag, idle, ident):
        self.lock = threading.Lock()  # guards everything below
        self.tag = tag
        self.idle = idle
        self.watches = []
        self.stats = {"posts": 0, "post_bytes": 0, "watches": 0, "open_watches": 0,
                      "frames": 0, "rejected": 0, "posting_dbs": 0, "redirects": 0,
                      "garbled": 0, "posts_by_db": {}, "open_by_channel": {}, "id": ident}
        self.split = False
        self.oversized = 0
        self.garbage = 0
        self.post_status = []
        self.post_silence = 0.0
        self.echo = False
        self.posting_dbs = set()
        self.redirect_hops = 0
        self.redirect_scheme = ""

    def token_ok(self, channel, token, rand):
        return str(crc32c(self.tag + channel.encode() + rand.encode())) == token

    def watch_opened(self, w):
        with self.lock:
            self.stats["watches"] += 1
            self.stats["open_watches"] += 1
            by = self.stats["open_by_channel"]
            by[w.channel] = by.get(w.channel, 0) + 1
            self.watches.append(w)

    def watch_closed(self, w):
        with self.lock:
            self.watches.remove(w)
            self.stats["open_watches"] -= 1
            by = self.stats["open_by_channel"]
            by[w.channel] -= 1
            if by[w.channel] == 0:
                del by[w.channel]

    def fan_out(self, channel, dbid, body):
        with self.lock:
            targets = [w for w in self.watches
                       if w.channel == channel and (self.echo or w.dbid != dbid)]
        for w in targets:
            with w.cond:
                w.frames.append(body)
                w.cond.notify_all()

    def frame_bytes(self, body):
        with self.lock:
            prefix = frame_prefix(len(body))
            if self.oversized > 0:
                self.oversized -= 1
                prefix = frame_prefix(65537)
            if self.garbage > 0:
                self.garbage -= 1
                prefix = b"\x80\x80" + prefix
            self.stats["frames"] += 1
            return prefix + body, self.split


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    relay = None

    def log_message(self, fmt, *args):
        sys.stderr.write("relay: " + (fmt % args) + "\n")

    def send_error(self, code, message=None, explain=None):
        # Reached for requests the HTTP parser cannot read (a TLS hello on this plain port).
        if code == 400:
            with self.relay.lock:
                self.relay.stats["garbled"] += 1
        super().send_error(code, message, explain)

    def answer(self, status, body=b"", ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = b""
            while True:
                line = self.rfile.readline(100)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1000) not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline(10)
                if len(out) > 1 << 20:
                    raise ValueError("body too large")
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n > 0 else b""

    def parse(self, kind):
        url = urlsplit(self.path)
        m = PATH.match(url.path)
        if not m or m.group(2) != kind:
            return None
        hop, _, channel, dbid, token, rand = m.groups()
        if not self.relay.token_ok(channel, token, rand):
            return None
        return channel, dbid, parse_qs(url.query), int(hop or 0)

    def redirected(self, hop):
        """Answers with the next redirect when watches are redirected; whether it did."""
        r = self.relay
        with r.lock:
            hops, scheme = r.redirect_hops, r.redirect_scheme
            if hop >= hops:
                return False
            r.stats["redirects"] += 1
        url = urlsplit(self.path)
        rest = url.path if hop == 0 else url.path[len("/hop/%d" % hop):]
        target = "/hop/%d%s" % (hop + 1, rest) + ("?" + url.query if url.query else "")
        if scheme and hop == 0:
            target = "%s://%s%s" % (scheme, self.headers.get("Host", "127.0.0.1"), target)
        self.send_response(307)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()
        return True

    def do_PUT(self):
        r = self.relay
        try:
            body = self.read_body()
        except ValueError:
            self.close_connection = True
            return self.answer(400, b"bad body")
        parsed = self.parse("notify")
        if parsed is None:
            with r.lock:
                r.stats["rejected"] += 1
            return self.answer(403, b"bad request path or token")
        channel, dbid, _, _ = parsed
        with r.lock:
            r.stats["posts"] += 1
            r.stats["posts_by_db"][dbid] = r.stats["posts_by_db"].get(dbid, 0) + 1
            r.posting_dbs.add(dbid)
            r.stats["posting_dbs"] = len(r.posting_dbs)
            r.stats["post_bytes"] += len(body)
            status = r.post_status.pop(0) if r.post_status else 200
            silence, r.post_silence = r.post_silence, 0.0
        if silence > 0:
            time.sleep(silence)
        if status == 200:
            r.fan_out(channel, dbid, body)
        self.answer(status, b"OK" if status == 200 else b"scripted")

    def do_POST(self):
        if urlsplit(self.path).path != "/_control":
            return self.answer(404)
        cmd = json.loads(self.read_body() or b"{}")
        r = self.relay
        with r.lock:
            r.split = bool(cmd.get("split", r.split))
            r.oversized += int(cmd.get("oversized", 0))
            r.garbage += int(cmd.get("garbage", 0))
            r.post_status += list(cmd.get("post_status", []))
            r.post_silence = float(cmd.get("post_silence", r.post_silence))
            r.idle = float(cmd.get("idle", r.idle))
            r.echo = bool(cmd.get("echo", r.echo))
            if "redirect" in cmd:
                r.redirect_hops = int(cmd["redirect"].get("hops", 0))
                r.redirect_scheme = str(cmd["redirect"].get("scheme", ""))
            watches = list(r.watches) if cmd.get("drop") else []
        for w in watches:
            with w.cond:
                w.dropped = True
                w.cond.notify_all()
        self.answer(200, b"{}", "application/json")

    def do_GET(self):
        r = self.relay
        if urlsplit(self.path).path == "/_stats":
            with r.lock:
                data = json.dumps(r.stats).encode()
            return self.answer(200, data, "application/json")
        parsed = self.parse("subscribe")
        if parsed is None:
            with r.lock:
                r.stats["rejected"] += 1
            return self.answer(403, b"bad request path or token")
        channel, dbid, query, hop = parsed
        if self.redirected(hop):
            return
        hb = 0.0
        try:
            hb = float(query.get("hb", ["0"])[0])
        except ValueError:
            pass
        w = Watch(channel, dbid)
        r.watch_opened(w)
        try:
            self.stream(w, hb)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True
        finally:
            r.watch_closed(w)

    def client_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def chunk(self, data, split):
        pieces = [data[i:i + 1] for i in range(len(data))] if split else [data]
        for p in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(p), p))
            self.wfile.flush()

    def stream(self, w, hb):
        r = self.relay
        started = False
        last = time.monotonic()
        last_hb = last
        while True:
            with w.cond:
                with r.lock:
                    idle = r.idle
                wait = idle - (time.monotonic() - last)
                if hb > 0 and started:
                    wait = min(wait, hb - (time.monotonic() - last_hb))
                if not w.frames and not w.dropped and wait > 0:
                    # Short slices, so that a watcher that went away is noticed and no longer
                    # counted as an open watch.
                    w.cond.wait(min(wait, 0.2))
                frames, w.frames = w.frames, []
                dropped = w.dropped
            if self.client_gone():
                self.close_connection = True
                return
            if dropped:
                # Cut the stream as a failing service would: no end chunk.
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if not started and (frames or hb > 0):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                started = True
            if frames:
                last = time.monotonic()
                for body in frames:
                    data, split = r.frame_bytes(body)
                    self.chunk(data, split)
                continue
            if time.monotonic() - last >= idle:
                if started:
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                else:
                    self.answer(504, b"idle")
                return
            if started and hb > 0 and time.monotonic() - last_hb >= hb:
                last_hb = time.monotonic()
                self.chunk(b"\x00", False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--tag", default="qbNotify")
    ap.add_argument("--idle", type=float, default=30.0)
    ap.add_argument("--id", default="")
    args = ap.parse_args()
    Handler.relay = Relay(args.tag.encode(), args.idle, args.id)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
