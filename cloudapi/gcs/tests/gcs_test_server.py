#!/usr/bin/env python3
"""Quillbridge's own Google Cloud Storage JSON-API server FOR TESTS ONLY.

It is not Google's service and not an emulator of record: it keeps buckets and object
metadata in memory, the bytes of objects on disk, and serves the subset of the JSON API that the cloudapi/gcs client sends (bucket get with
labels, media and resumable uploads, metadata get with projection, listings with prefix,
delimiter, page token and page size, delete, PATCH, rewrite in one or several steps, compose
with generation checks, ifGenerationMatch, ranged downloads, customer-supplied keys), plus an
OAuth2 token endpoint for the service-account JWT flow and an optional Bearer check.

Objects and uploads up to 64 KiB are held in memory; larger ones go to files in the data
directory (--data-dir, the fixture's temporary directory; else one of its own, removed at exit)
in which every all-zero MiB is left a hole, so that a mount storing a sparse 2 GiB file costs
this server neither 2 GiB of memory nor of disk, and a run that writes many MiB-sized objects
over and over costs it no memory for them (it grew to 7 GB holding every 4 MiB object and
every finished upload session in memory). A finished upload session keeps its answer, not its
bytes. A large request body is read into such a file as it arrives, a large answer is sent in pieces.
The request log keeps the latest LOG_LIMIT requests.

A request whose body ends before its Content-Length (the client went away mid-upload) is never
served: as Google's service, which commits nothing of an incomplete request, it stores no object
and no bytes of a resumable chunk; it answers 400 and closes the connection.

Test controls live under /_test/ (never subject to faults or the Bearer check):
  POST /_test/bucket  {"name", "labels", "requester_pays",   make or replace a bucket
                       "project", "permissions"}             (default project "test-project";
                                                             permissions granted to everyone)
  POST /_test/seed    {"bucket", "prefix", "count"}          many small objects at once
  POST /_test/faults  [rule, ...]                            queue fault rules (below)
  POST /_test/clear_faults                                   drop every queued rule
  POST /_test/config  {"page_size", "rewrite_step", "token_lifetime", "require_auth",
                       "static_token", "projects"}

Besides storage it answers the resource manager's project listing (GET /v1/projects) with the
"projects" setting (a list of project IDs, empty by default).
  POST /_test/revoke_tokens                                 every issued token stops working
  GET  /_test/log                                            the request log (JSON list)
  POST /_test/clear_log

A fault rule matches a request by "method" and substrings "path" / "query" (all optional),
lets "skip" matching requests pass, then fires "count" times (default 1):
  "status" (+ "body", "headers")   answer with that status instead of serving the request;
  "commit" with "status"           on a resumable chunk: keep that many bytes, then fail;
  "stall_ms"                       serve, but hold the answer that long before sending it;
  "cut_after"                      serve, announce the whole body, send that many bytes, close.

Started by the test fixtures as `python3 gcs_test_server.py --data-dir DIR` on 127.0.0.1 with
port 0; the first line on stdout is "PORT <n>".
"""

import argparse
import atexit
import base64
import collections
import hashlib
import itertools
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK_QUANTUM = 256 * 1024
BLOCK = 1024 * 1024            # the piece in which large bodies are read, written and sent
SPILL = 64 * 1024              # a blob larger than this moves to a file in DATA_DIR
BODY_IN_MEMORY = 4 * 1024 * 1024  # a request body up to this is read as bytes (JSON included)
LOG_LIMIT = 20000              # requests the log keeps (the oldest go first)
ZERO_BLOCK = bytes(BLOCK)
MAX_COMPOSE_SOURCES = 32

lock = threading.Lock()  # guards every global below
buckets = {}
sessions = {}
faults = []
request_log = collections.deque(maxlen=LOG_LIMIT)
issued_tokens = {}  # access token -> expiry (epoch seconds)
config = {"page_size": 1000, "rewrite_step": 0, "token_lifetime": 3600, "require_auth": False,
          "static_token": "", "projects": []}
counters = {"generation": 1700000000000000, "session": 0, "token": 0}
DATA_DIR = None  # set by main before the server starts
blob_names = itertools.count(1)  # next() is atomic: request bodies are read outside the lock


class ShortBody(Exception):
    """The request body ended before its Content-Length."""


class Answer(Exception):
    def __init__(self, status, message, reason="invalid", headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.reason = reason
        self.headers = headers or {}


class Blob:
    """The bytes of an object or of an upload in progress, appended to and never changed
    otherwise (an object's blob is shared by a rewrite's copy). In memory up to SPILL bytes,
    then in a file of its own in DATA_DIR with all-zero blocks left holes; the file is opened
    for each access (many objects never hold many descriptors) and removed with the blob. Keeps
    its MD5 as it grows. Guarded by the global lock, like everything it belongs to, except a
    request body being read, which no one else sees yet."""

    def __init__(self, data=b""):
        self.mem = bytearray()
        self.path = None
        self.size = 0
        self.md5 = hashlib.md5()
        self.append(data)

    def __len__(self):
        return self.size

    def __del__(self):
        if self.path is not None:
            try:
                os.unlink(self.path)
            except OSError:
                pass

    def append(self, data, start=0, end=None):
        """Appends data[start:end] (bytes or another Blob)."""
        end = len(data) if end is None else min(end, len(data))
        if isinstance(data, Blob):
            for pos in range(start, end, BLOCK):
                self.append(data.read(pos, min(pos + BLOCK, end)))
            return
        view = memoryview(data)[start:end]
        if not view:
            return
        self.md5.update(view)
        if self.path is None and self.size + len(view) <= SPILL:
            self.mem += view
            self.size += len(view)
            return
        fd = self._open()
        try:
            if self.mem:
                held, self.mem = self.mem, bytearray()
                self._write(fd, memoryview(held), 0)
            self._write(fd, view, self.size)
            self.size += len(view)
            os.ftruncate(fd, self.size)  # a hole at the end still counts
        finally:
            os.close(fd)

    def _open(self):
        if self.path is None:
            self.path = os.path.join(DATA_DIR, "blob-%d" % next(blob_names))
            return os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        return os.open(self.path, os.O_RDWR | os.O_CLOEXEC)

    @staticmethod
    def _write(fd, view, at):
        for pos in range(0, len(view), BLOCK):
            piece = view[pos:pos + BLOCK]
            if not ZERO_BLOCK.startswith(piece):
                os.pwrite(fd, piece, at + pos)

    def read(self, first, end):
        """The bytes [first, end)."""
        end = min(end, self.size)
        if first >= end:
            return b""
        if self.path is None:
            return bytes(self.mem[first:end])
        fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            return os.pread(fd, end - first, first).ljust(end - first, b"\0")
        finally:
            os.close(fd)

    def md5_base64(self):
        return base64.b64encode(self.md5.digest()).decode()


class Span:
    """An answer body sent in pieces: bytes [first, end) of a blob."""

    def __init__(self, blob, first, end):
        self.blob, self.first, self.end = blob, first, min(end, len(blob))

    def __len__(self):
        return max(0, self.end - self.first)


def read_body(rfile, length):
    """A request body: bytes, or a Blob when it is larger than BODY_IN_MEMORY (bytes last only
    as long as their request). Raises ShortBody when the connection ends before `length` bytes
    came."""
    if length <= BODY_IN_MEMORY:
        data = rfile.read(length) if length else b""
        if len(data) != length:
            raise ShortBody()
        return data
    blob = Blob()
    left = length
    while left > 0:
        piece = rfile.read(min(BLOCK, left))
        if not piece:
            raise ShortBody()
        # The blob's file is its own until the request is served: no lock needed to fill it.
        blob.append(piece)
        left -= len(piece)
    return blob


def as_blob(data):
    return data if isinstance(data, Blob) else Blob(data)


def now_rfc3339():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def next_generation():
    counters["generation"] += 1
    return counters["generation"]


WRITABLE = ["acl", "cacheControl", "contentDisposition", "contentEncoding", "contentLanguage",
            "contentType", "storageClass", "eventBasedHold", "temporaryHold", "metadata"]


def new_object(bucket, name, data, fields, csek_sha, kms):
    gen = next_generation()
    stamp = now_rfc3339()
    obj = {
        "name": name, "bucket": bucket, "data": as_blob(data), "generation": gen, "metageneration": 1,
        "timeCreated": stamp, "updated": stamp, "storageClass": "STANDARD",
        "contentType": "application/octet-stream", "componentCount": None,
        "csek_sha": csek_sha, "kmsKeyName": kms,
        "acl": [{"kind": "storage#objectAccessControl", "entity": "project-owners-1",
                 "role": "OWNER"}],
    }
    for k in WRITABLE:
        if k in fields and fields[k] is not None:
            obj[k] = fields[k]
    return obj


def resource(obj, projection="noAcl"):
    gen = obj["generation"]
    r = {
        "kind": "storage#object",
        "id": "%s/%s/%d" % (obj["bucket"], obj["name"], gen),
        "selfLink": "http://127.0.0.1/storage/v1/b/%s/o/%s" % (
            obj["bucket"], urllib.parse.quote(obj["name"], safe="")),
        "name": obj["name"], "bucket": obj["bucket"],
        "generation": str(gen), "metageneration": str(obj["metageneration"]),
        "contentType": obj["contentType"], "storageClass": obj["storageClass"],
        "size": str(len(obj["data"])),
        "md5Hash": obj["data"].md5_base64(),
        "etag": base64.b64encode(("%d/%d" % (gen, obj["metageneration"])).encode()).decode(),
        "timeCreated": obj["timeCreated"], "updated": obj["updated"],
    }
    for k in ["cacheControl", "contentDisposition", "contentEncoding", "contentLanguage",
              "eventBasedHold", "temporaryHold", "metadata", "kmsKeyName"]:
        if obj.get(k) is not None:
            r[k] = obj[k]
    if obj.get("componentCount"):
        r["componentCount"] = obj["componentCount"]
    if obj.get("csek_sha"):
        r["customerEncryption"] = {"encryptionAlgorithm": "AES256", "keySha256": obj["csek_sha"]}
    if projection == "full":
        r["acl"] = obj["acl"]
        r["owner"] = {"entity": "project-owners-1"}
    return r


def bucket_resource(name, bucket):
    return {"kind": "storage#bucket", "id": name, "name": name, "labels": bucket["labels"],
            "storageClass": "STANDARD", "location": "US", "metageneration": "1",
            "timeCreated": bucket["timeCreated"]}


def error_body(status, message, reason):
    return json.dumps({"error": {"code": status, "message": message,
                                 "errors": [{"message": message, "domain": "global",
                                             "reason": reason}]}}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this every answer waits for the
        # peer's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # ---- plumbing --------------------------------------------------------------------------
    def handle_any(self):
        raw_path, _, raw_query = self.path.partition("?")
        self.raw_path = raw_path
        self.query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        self.out_headers = {}
        try:
            self.body = read_body(self.rfile, length)
        except ShortBody:
            return self.refuse_short_body(raw_path, raw_query)
        if raw_path.startswith("/_test/"):
            return self.control()
        entry = {"method": self.command, "path": raw_path, "query": raw_query,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body_size": len(self.body)}
        if raw_path == "/token":
            entry["body"] = self.body.decode("latin-1")
        with lock:
            request_log.append(entry)
            rule = self.take_fault(raw_path, raw_query)
        if rule and "status" in rule and "commit" not in rule:
            return self.send(rule["status"], rule.get("body", "").encode() or error_body(
                rule["status"], "injected fault", "backendError"), rule.get("headers", {}))
        try:
            status, body = self.route(rule)
        except Answer as a:
            status, body = a.status, error_body(a.status, a.message, a.reason)
            self.out_headers.update(a.headers)
        if rule and rule.get("stall_ms"):
            time.sleep(min(rule["stall_ms"], 60000) / 1000.0)
        cut = rule.get("cut_after") if rule else None
        self.send(status, body, self.out_headers, cut)

    def refuse_short_body(self, raw_path, raw_query):
        """Nothing of an incomplete request is done or kept; the 400 goes out if the peer still
        listens (a client that was killed is gone)."""
        with lock:
            request_log.append({"method": self.command, "path": raw_path, "query": raw_query,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body_size": None, "short_body": True})
        self.close_connection = True
        try:
            self.send(400, error_body(400, "The request body ended before its Content-Length.",
                                      "invalid"), {}, cut=None, close=True)
        except OSError:
            pass

    def take_fault(self, path, query):
        for rule in faults:
            if rule.get("method") and rule["method"] != self.command:
                continue
            if rule.get("path") and rule["path"] not in path:
                continue
            if rule.get("query") and rule["query"] not in query:
                continue
            if rule.get("skip", 0) > 0:
                rule["skip"] -= 1
                continue
            rule["count"] = rule.get("count", 1) - 1
            if rule["count"] <= 0:
                faults.remove(rule)
            return dict(rule)
        return None

    def send(self, status, body, headers, cut=None, close=False):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        ctype = "application/json; charset=UTF-8"
        for k, v in headers.items():
            if k.lower() == "content-type":
                ctype = v
            else:
                self.send_header(k, v)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if cut is not None or close:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD" and cut is None:
            return
        left = len(body) if cut is None else min(cut, len(body))
        if isinstance(body, Span):
            pos = body.first
            while left > 0:
                piece = body.blob.read(pos, pos + min(BLOCK, left))
                self.wfile.write(piece)
                pos += len(piece)
                left -= len(piece)
        else:
            self.wfile.write(body[:left])
        if cut is not None:
            self.wfile.flush()
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

    def control(self):
        what = self.raw_path[len("/_test/"):]
        arg = json.loads(self.body or b"null")
        with lock:
            if what == "bucket":
                buckets[arg["name"]] = {"labels": arg.get("labels", {}), "objects": {},
                                        "requester_pays": arg.get("requester_pays", False),
                                        "project": arg.get("project", "test-project"),
                                        "permissions": arg.get("permissions"),
                                        "timeCreated": now_rfc3339()}
            elif what == "seed":
                b = buckets[arg["bucket"]]
                for i in range(arg["count"]):
                    name = "%s%06d" % (arg["prefix"], i)
                    b["objects"][name] = new_object(arg["bucket"], name, b"x", {}, None, None)
            elif what == "faults":
                faults.extend(arg)
            elif what == "clear_faults":
                faults.clear()
            elif what == "config":
                config.update(arg)
            elif what == "revoke_tokens":
                issued_tokens.clear()
            elif what == "log":
                return self.send(200, json.dumps(list(request_log)), {})
            elif what == "clear_log":
                request_log.clear()
            else:
                return self.send(404, b"{}", {})
        self.send(200, b"{}", {})

    # ---- routing ---------------------------------------------------------------------------
    def q(self, name, default=None):
        v = self.query.get(name)
        return v[0] if v else default

    def route(self, rule):
        parts = self.raw_path.split("/")[1:]
        names = [urllib.parse.unquote(p) for p in parts]
        if self.raw_path == "/token":
            return self.token()
        with lock:
            self.check_auth()
            if names[:3] == ["upload", "storage", "v1"] and len(names) == 6 and names[3] == "b":
                return self.upload(names[4], rule)
            if names[:3] == ["download", "storage", "v1"]:
                names = names[1:]
            if names == ["v1", "projects"] and self.command == "GET":
                return self.list_projects()
            if names[:3] == ["storage", "v1", "b"] and len(names) == 3 and self.command == "GET":
                return self.list_buckets()
            if names[:2] != ["storage", "v1"] or len(names) < 4 or names[2] != "b":
                raise Answer(404, "Not Found", "notFound")
            bucket = self.bucket(names[3])
            rest = names[4:]
            if not rest:
                if self.command == "GET":
                    return 200, json.dumps(bucket_resource(names[3], bucket))
                if self.command == "PATCH":
                    patch = json.loads(self.body or b"{}").get("labels") or {}
                    for k, v in patch.items():
                        if v is None:
                            bucket["labels"].pop(k, None)
                        else:
                            bucket["labels"][k] = v
                    return 200, json.dumps(bucket_resource(names[3], bucket))
            elif rest == ["iam", "testPermissions"] and self.command == "GET":
                asked = self.query.get("permissions", [])
                held = bucket.get("permissions")
                granted = [p for p in asked if held is None or p in held]
                return 200, json.dumps({"kind": "storage#testIamPermissionsResponse",
                                        "permissions": granted})
            elif rest == ["o"] and self.command == "GET":
                return self.list(names[3], bucket)
            elif len(rest) == 2 and rest[0] == "o":
                return self.object(names[3], bucket, rest[1])
            elif len(rest) == 3 and rest[0] == "o" and rest[2] == "compose" and \
                    self.command == "POST":
                return self.compose(names[3], bucket, rest[1])
            elif len(rest) == 7 and rest[0] == "o" and rest[2] == "rewriteTo" and \
                    rest[3] == "b" and rest[5] == "o" and self.command == "POST":
                return self.rewrite(names[3], bucket, rest[1], rest[4], rest[6])
        raise Answer(404, "Not Found", "notFound")

    def list_projects(self):
        size = config["page_size"]
        start = int(self.q("pageToken", "0"))
        body = {"projects": [{"projectId": p, "lifecycleState": "ACTIVE"}
                             for p in config["projects"][start:start + size]]}
        if start + size < len(config["projects"]):
            body["nextPageToken"] = str(start + size)
        return 200, json.dumps(body)

    def list_buckets(self):
        project = self.q("project")
        if not project:
            raise Answer(400, "Required parameter: project", "required")
        names = sorted(n for n, b in buckets.items() if b["project"] == project)
        size = config["page_size"]
        start = int(self.q("pageToken", "0"))
        page = names[start:start + size]
        body = {"kind": "storage#buckets",
                "items": [bucket_resource(n, buckets[n]) for n in page]}
        if start + size < len(names):
            body["nextPageToken"] = str(start + size)
        return 200, json.dumps(body)

    def check_auth(self):
        if not config["require_auth"]:
            return
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        if token and token == config["static_token"]:
            return
        if token and issued_tokens.get(token, 0) > time.time():
            return
        raise Answer(401, "Invalid Credentials", "authError",
                     {"WWW-Authenticate": 'Bearer realm="https://accounts.google.com/"'})

    def bucket(self, name):
        b = buckets.get(name)
        if b is None:
            raise Answer(404, "The specified bucket does not exist.", "notFound")
        if b["requester_pays"] and not self.q("userProject"):
            raise Answer(400, "Bucket is a requester pays bucket but no user project provided.",
                         "required")
        return b

    def csek(self, prefix="x-goog-encryption-"):
        key = self.headers.get(prefix + "key")
        if key is None:
            return None
        sha = self.headers.get(prefix + "key-sha256", "")
        raw = base64.b64decode(key)
        if self.headers.get(prefix + "algorithm") != "AES256" or len(raw) != 32 or \
                base64.b64encode(hashlib.sha256(raw).digest()).decode() != sha:
            raise Answer(400, "Missing or invalid customer-supplied encryption key.",
                         "customerEncryptionKeyFormatIsInvalid")
        return sha

    @staticmethod
    def check_key(obj, sha):
        if obj.get("csek_sha") and obj["csek_sha"] != sha:
            raise Answer(400, "The target object is encrypted by a customer-supplied encryption "
                              "key.", "resourceIsEncryptedWithCustomerEncryptionKey")

    def preconditions(self, obj):
        want = self.q("ifGenerationMatch")
        if want is not None:
            have = obj["generation"] if obj else 0
            if int(want) != have:
                raise Answer(412, "At least one of the pre-conditions you specified did not "
                                  "hold.", "conditionNotMet")
        want = self.q("ifMetagenerationMatch")
        if want is not None and (obj is None or int(want) != obj["metageneration"]):
            raise Answer(412, "At least one of the pre-conditions you specified did not hold.",
                         "conditionNotMet")

    # ---- objects ---------------------------------------------------------------------------
    def object(self, bname, bucket, name):
        obj = bucket["objects"].get(name)
        if self.command in ("GET", "DELETE", "PATCH") and obj is None:
            raise Answer(404, "No such object: %s/%s" % (bname, name), "notFound")
        self.preconditions(obj)
        if self.command == "DELETE":
            del bucket["objects"][name]
            return 204, b""
        if self.command == "PATCH":
            fields = json.loads(self.body or b"{}")
            for k, v in fields.items():
                if k == "metadata" and v is not None:
                    md = dict(obj.get("metadata") or {})
                    for mk, mv in v.items():
                        if mv is None:
                            md.pop(mk, None)
                        else:
                            md[mk] = mv
                    obj["metadata"] = md
                elif k in WRITABLE:
                    obj[k] = v
                else:
                    raise Answer(400, "Invalid field: %s" % k, "invalid")
            obj["metageneration"] += 1
            obj["updated"] = now_rfc3339()
            return 200, json.dumps(resource(obj, self.q("projection", "full")))
        if self.command == "GET":
            if self.q("alt") == "media":
                return self.media(obj)
            return 200, json.dumps(resource(obj, self.q("projection", "noAcl")))
        raise Answer(405, "Method not allowed", "invalid")

    def media(self, obj):
        self.check_key(obj, self.csek())
        data = obj["data"]
        self.out_headers["x-goog-generation"] = str(obj["generation"])
        self.out_headers["x-goog-metageneration"] = str(obj["metageneration"])
        self.out_headers["Content-Type"] = obj["contentType"]
        rng = self.headers.get("Range")
        if rng:
            first, _, last = rng[len("bytes="):].partition("-")
            first = int(first)
            last = int(last) if last else len(data) - 1
            if first >= len(data):
                raise Answer(416, "Request range not satisfiable", "requestedRangeNotSatisfiable",
                             {"Content-Range": "bytes */%d" % len(data)})
            last = min(last, len(data) - 1)
            self.out_headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(data))
            return 206, Span(data, first, last + 1)
        return 200, Span(data, 0, len(data))

    def insert_fields(self):
        fields = {}
        if self.body and self.q("uploadType") == "resumable":
            fields = json.loads(self.body)
        return fields

    def store(self, bname, bucket, name, data, fields, sha, kms):
        old = bucket["objects"].get(name)
        self.preconditions(old)
        obj = new_object(bname, name, data, fields, sha, kms)
        bucket["objects"][name] = obj
        return obj

    def upload(self, bname, rule):
        bucket = self.bucket(bname)
        kind = self.q("uploadType")
        if self.command == "POST" and kind == "media":
            name = self.q("name")
            if not name:
                raise Answer(400, "Required parameter: name", "required")
            fields = {"contentType": self.headers.get("Content-Type")} \
                if self.headers.get("Content-Type") else {}
            obj = self.store(bname, bucket, name, self.body, fields, self.csek(),
                             self.q("kmsKeyName"))
            return 200, json.dumps(resource(obj))
        if self.command == "POST" and kind == "resumable":
            fields = self.insert_fields()
            name = self.q("name") or fields.get("name")
            if not name:
                raise Answer(400, "Required parameter: name", "required")
            self.preconditions(bucket["objects"].get(name))
            counters["session"] += 1
            sid = "s%06d" % counters["session"]
            sessions[sid] = {"bucket": bname, "name": name, "data": Blob(),
                             "fields": fields, "sha": self.csek(), "kms": self.q("kmsKeyName"),
                             "done": None, "if_gen": self.q("ifGenerationMatch")}
            host = self.headers.get("Host", "127.0.0.1")
            self.out_headers["Location"] = "http://%s/upload/storage/v1/b/%s/o?uploadType=" \
                "resumable&name=%s&upload_id=%s" % (host, bname, urllib.parse.quote(name, safe=""),
                                                     sid)
            return 200, b""
        if self.command == "PUT" and kind == "resumable":
            return self.chunk(bucket, rule)
        if self.command == "DELETE" and kind == "resumable":
            sessions.pop(self.q("upload_id"), None)
            return 499, b""
        raise Answer(400, "Unsupported upload", "invalid")

    def chunk(self, bucket, rule):
        s = sessions.get(self.q("upload_id"))
        if s is None:
            raise Answer(404, "No such upload session", "notFound")
        if s["done"] is not None:
            return 200, json.dumps(s["done"])
        cr = self.headers.get("Content-Range", "")
        if not cr.startswith("bytes "):
            raise Answer(400, "Missing Content-Range", "invalid")
        span, _, total = cr[len("bytes "):].partition("/")
        committed = len(s["data"])
        if span != "*":
            first, _, last = span.partition("-")
            first, last = int(first), int(last)
            if last - first + 1 != len(self.body):
                raise Answer(400, "Content-Range does not match the body", "invalid")
            if first > committed:
                raise Answer(400, "Chunk starts past the committed bytes", "invalid")
            skip = committed - first  # bytes sent again after a lost answer
            if total == "*" and len(self.body) % CHUNK_QUANTUM:
                raise Answer(400, "Non-final chunks must be a multiple of 262144 bytes",
                             "invalid")
            if rule and "commit" in rule:
                keep = min(rule["commit"], len(self.body) - skip)
                s["data"].append(self.body, skip, skip + keep)
                raise Answer(rule["status"], "injected fault after %d bytes" % keep,
                             "backendError")
            s["data"].append(self.body, skip)
        if total != "*" and len(s["data"]) == int(total):
            s["fields"]["contentType"] = s["fields"].get("contentType") or \
                "application/octet-stream"
            b = buckets[s["bucket"]]
            if s["if_gen"] is not None:
                self.query["ifGenerationMatch"] = [s["if_gen"]]
            obj = self.store(s["bucket"], b, s["name"], s["data"], s["fields"], s["sha"],
                             s["kms"])
            # A retry of the final chunk gets the same answer; the bytes are the object's now
            # (and go with it when it is replaced or deleted).
            s["done"] = resource(obj)
            s["data"] = None
            return 200, json.dumps(s["done"])
        if total != "*" and len(s["data"]) > int(total):
            raise Answer(400, "More bytes than the announced total", "invalid")
        if s["data"]:
            self.out_headers["Range"] = "bytes=0-%d" % (len(s["data"]) - 1)
        return 308, b""

    # ---- listing ---------------------------------------------------------------------------
    def list(self, bname, bucket):
        prefix = self.q("prefix", "")
        delim = self.q("delimiter", "")
        start = self.q("pageToken")
        if start:
            start = base64.urlsafe_b64decode(start.encode()).decode()
        page = int(self.q("maxResults", config["page_size"]))
        page = min(page, config["page_size"])
        projection = self.q("projection", "noAcl")
        items, prefixes, seen, last, more = [], [], set(), None, False
        for name in sorted(bucket["objects"]):
            if not name.startswith(prefix) or (start is not None and name <= start):
                continue
            entry = None
            if delim:
                cut = name.find(delim, len(prefix))
                if cut >= 0:
                    entry = name[:cut + len(delim)]
                    if entry in seen:
                        last = name
                        continue
            if len(items) + len(prefixes) >= page:
                more = True
                break
            if entry is not None:
                seen.add(entry)
                prefixes.append(entry)
            else:
                items.append(resource(bucket["objects"][name], projection))
            last = name
        answer = {"kind": "storage#objects"}
        if items:
            answer["items"] = items
        if prefixes:
            answer["prefixes"] = prefixes
        if more:
            answer["nextPageToken"] = base64.urlsafe_b64encode(last.encode()).decode()
        return 200, json.dumps(answer)

    # ---- compose and rewrite ---------------------------------------------------------------
    def compose(self, bname, bucket, dest):
        req = json.loads(self.body or b"{}")
        sources = req.get("sourceObjects", [])
        if not sources or len(sources) > MAX_COMPOSE_SOURCES:
            raise Answer(400, "The number of source components provided (%d) is invalid."
                         % len(sources), "invalid")
        data, count = Blob(), 0
        sha = self.csek()
        for src in sources:
            obj = bucket["objects"].get(src.get("name", ""))
            if obj is None:
                raise Answer(404, "Object %s not found." % src.get("name"), "notFound")
            if "generation" in src and int(src["generation"]) != obj["generation"]:
                raise Answer(404, "Object %s generation %s not found." % (src["name"],
                                                                         src["generation"]),
                             "notFound")
            pre = src.get("objectPreconditions", {}).get("ifGenerationMatch")
            if pre is not None and int(pre) != obj["generation"]:
                raise Answer(412, "At least one of the pre-conditions you specified did not "
                                  "hold.", "conditionNotMet")
            self.check_key(obj, sha)
            data.append(obj["data"])
            count += obj.get("componentCount") or 1
        fields = req.get("destination", {}) or {}
        obj = self.store(bname, bucket, dest, data, fields, sha, self.q("kmsKeyName"))
        obj["componentCount"] = count
        return 200, json.dumps(resource(obj))

    def rewrite(self, sbname, sbucket, sname, dbname, dname):
        dbucket = self.bucket(dbname)
        src = sbucket["objects"].get(sname)
        if src is None:
            raise Answer(404, "No such object: %s/%s" % (sbname, sname), "notFound")
        self.check_key(src, self.csek("x-goog-copy-source-encryption-"))
        sha = self.csek()
        step = int(self.q("maxBytesRewrittenPerCall", 0)) or config["rewrite_step"]
        total = len(src["data"])
        token = self.q("rewriteToken")
        done = 0
        if token:
            state = json.loads(base64.urlsafe_b64decode(token.encode()))
            if state["generation"] != src["generation"]:
                raise Answer(412, "The source object changed during the rewrite.",
                             "conditionNotMet")
            done = state["done"]
        done = total if step <= 0 else min(total, done + step)
        answer = {"kind": "storage#rewriteResponse", "totalBytesRewritten": str(done),
                  "objectSize": str(total), "done": done >= total}
        if done < total:
            answer["rewriteToken"] = base64.urlsafe_b64encode(json.dumps(
                {"generation": src["generation"], "done": done}).encode()).decode()
            return 200, json.dumps(answer)
        fields = json.loads(self.body) if self.body else {}
        if not fields:
            fields = {k: src.get(k) for k in WRITABLE}
        kms = self.q("destinationKmsKeyName")
        obj = self.store(dbname, dbucket, dname, src["data"], fields, sha, kms)
        answer["resource"] = resource(obj)
        return 200, json.dumps(answer)

    # ---- OAuth2 ----------------------------------------------------------------------------
    def token(self):
        form = urllib.parse.parse_qs(self.body.decode(), keep_blank_values=True)
        if self.command != "POST" or form.get("grant_type") != [
                "urn:ietf:params:oauth:grant-type:jwt-bearer"] or "assertion" not in form:
            return 400, json.dumps({"error": "invalid_grant", "error_description": "bad request"})
        parts = form["assertion"][0].split(".")
        try:
            claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
        except Exception:  # noqa: BLE001 - any malformed assertion is one answer
            return 400, json.dumps({"error": "invalid_grant", "error_description": "bad JWT"})
        if len(parts) != 3 or not claims.get("iss") or not claims.get("exp"):
            return 400, json.dumps({"error": "invalid_grant", "error_description": "bad JWT"})
        with lock:
            counters["token"] += 1
            tok = "ya29.test-%d" % counters["token"]
            issued_tokens[tok] = time.time() + config["token_lifetime"]
            life = config["token_lifetime"]
        return 200, json.dumps({"access_token": tok, "expires_in": life,
                                "token_type": "Bearer"})


class Server(ThreadingHTTPServer):
    # A test's view puts objects 16 at a time beside the mount's own connections: with the
    # default backlog of 5 a loaded machine overflowed it, and a connect waited out the SYN
    # retransmits past the client's 10 s connect limit (a put of the view failed).
    request_queue_size = 128
    daemon_threads = True


def main():
    global DATA_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--data-dir", help="where object bytes are kept (created if missing)")
    args = parser.parse_args()
    if args.data_dir:
        DATA_DIR = args.data_dir
        os.makedirs(DATA_DIR, mode=0o700, exist_ok=True)
    else:
        DATA_DIR = tempfile.mkdtemp(prefix="gcs-test-server-")
        atexit.register(shutil.rmtree, DATA_DIR, True)
        # A stop by SIGTERM runs the exit handlers too.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
