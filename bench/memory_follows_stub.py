#!/usr/bin/env python3
"""bench/memory_follows_stub.py: a stub S3 listing server for bench/memory-follows.

It is a stand-in, not a real service: it forwards every request to a real S3 server (moto) and
answers by itself only for the keys PREFIX + "entry-%07d" % i, i < ENTRIES, which exist nowhere
else: their listings (ListObjectsV2 with continuation tokens and start-after, and the older
ListObjects with markers, as s3fs and rclone send), and their HEAD and GET (one byte, "x"). So a
directory of 200,000 objects is listed without putting 200,000 objects into moto first.

With SUBDIR_PREFIX and SUBDIRS it also answers for a directory of SUBDIRS subdirectories,
SUBDIR_PREFIX + "sub-%07d/" % i, each holding one object "x": the directory's listing with a
delimiter comes as one page of all its subdirectories (as a hostile or very large service may
answer), a listing below it (a subdirectory, its hidden attribute folder, a flat listing of the
whole tree) as S3 pages them. GET /_stub/counts answers the stub's requests so far, by kind
("dir": the directory's own listing, "below": a listing of or under a subdirectory, "flat": a
listing of the tree without a delimiter, "other": everything else), as JSON.

    memory_follows_stub.py PORT UPSTREAM PREFIX ENTRIES [SUBDIR_PREFIX SUBDIRS]
"""
import bisect
import http.client
import http.server
import json
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape

PORT, UPSTREAM, PREFIX, ENTRIES = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
UP = urllib.parse.urlsplit(UPSTREAM)
KEYS = [PREFIX + "entry-%07d" % i for i in range(ENTRIES)]
SUBDIR_PREFIX = sys.argv[5] if len(sys.argv) > 6 else ""
SUBDIRS = int(sys.argv[6]) if len(sys.argv) > 6 else 0
SUBDIR_NAMES = [SUBDIR_PREFIX + "sub-%07d/" % i for i in range(SUBDIRS)]
SUBDIR_KEYS = [name + "x" for name in SUBDIR_NAMES]
COUNTS = {"dir": 0, "below": 0, "flat": 0, "other": 0}
COUNTS_LOCK = threading.Lock()


def count(kind):
    with COUNTS_LOCK:
        COUNTS[kind] += 1
ETAG = '"9dd4e461268c8034f5c8564e155c67a6"'  # md5 of b"x"
MODIFIED = "2026-12-18T00:00:00.000Z"
MODIFIED_HTTP = "Fri, 18 Dec 2026 00:00:00 GMT"


def is_stub_key(key):
    i = bisect.bisect_left(KEYS, key)
    return i < len(KEYS) and KEYS[i] == key


def subdir_listing(bucket, query):
    """The whole subdirectory directory at once: one page of every subdirectory."""
    prefix = query.get("prefix", "")
    later = query.get("continuation-token") or query.get("start-after") or query.get("marker")
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
           "<Name>%s</Name><Prefix>%s</Prefix><Delimiter>/</Delimiter>" % (
               escape(bucket), escape(prefix)),
           "<IsTruncated>false</IsTruncated>"]
    if not later:
        if query.get("list-type") == "2":
            out.append("<KeyCount>%d</KeyCount>" % len(SUBDIR_NAMES))
        out.extend("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % escape(name)
                   for name in SUBDIR_NAMES)
    out.append("</ListBucketResult>")
    return "".join(out).encode()


def listing(bucket, query, keys=KEYS):
    """The listing of the stub's keys under the asked prefix, one page, as S3 writes it."""
    prefix = query.get("prefix", "")
    v2 = query.get("list-type") == "2"
    after = (query.get("continuation-token") or query.get("start-after", "")) if v2 \
        else query.get("marker", "")
    try:
        limit = max(0, min(1000, int(query.get("max-keys", "1000"))))
    except ValueError:
        limit = 1000
    first = bisect.bisect_right(keys, after) if after else bisect.bisect_left(keys, prefix)
    page = []
    i = first
    while i < len(keys) and len(page) < limit and keys[i].startswith(prefix):
        page.append(keys[i])
        i += 1
    truncated = i < len(keys) and keys[i].startswith(prefix) and bool(page)
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
           "<Name>%s</Name><Prefix>%s</Prefix>" % (escape(bucket), escape(prefix)),
           "<MaxKeys>%d</MaxKeys>" % limit]
    if "delimiter" in query:
        out.append("<Delimiter>%s</Delimiter>" % escape(query["delimiter"]))
    out.append("<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false"))
    if v2:
        out.append("<KeyCount>%d</KeyCount>" % len(page))
        if truncated:
            out.append("<NextContinuationToken>%s</NextContinuationToken>" % escape(page[-1]))
    elif truncated:
        out.append("<Marker>%s</Marker><NextMarker>%s</NextMarker>" %
                   (escape(after), escape(page[-1])))
    for key in page:
        out.append("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag>"
                   "<Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>" %
                   (escape(key), MODIFIED, escape(ETAG)))
    out.append("</ListBucketResult>")
    return "".join(out).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, headers, body, head=False, length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(parts[0])
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ""
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.command == "GET" and bucket == "_stub" and key == "counts":
            with COUNTS_LOCK:
                counts = json.dumps(COUNTS).encode()
            return self.answer(200, [("Content-Type", "application/json")], counts)
        listed = self.command == "GET" and key == "" and "uploads" not in query \
            and "versions" not in query and "prefix" in query
        prefix = query.get("prefix", "")
        if listed and SUBDIR_PREFIX and prefix.startswith(SUBDIR_PREFIX):
            xml = [("Content-Type", "application/xml")]
            if prefix == SUBDIR_PREFIX and query.get("delimiter") == "/":
                count("dir")
                return self.answer(200, xml, subdir_listing(bucket, query))
            count("below" if prefix != SUBDIR_PREFIX else "flat")
            return self.answer(200, xml, listing(bucket, query, SUBDIR_KEYS))
        count("other")
        if listed and prefix.startswith(PREFIX):
            return self.answer(200, [("Content-Type", "application/xml")], listing(bucket, query))
        if self.command in ("GET", "HEAD") and not query and is_stub_key(key):
            return self.answer(200, [("ETag", ETAG), ("Last-Modified", MODIFIED_HTTP),
                                     ("Content-Type", "application/octet-stream")], b"x",
                               self.command == "HEAD")
        conn = http.client.HTTPConnection(UP.hostname, UP.port, timeout=120)
        headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        kept = [(k, v) for k, v in resp.getheaders()
                if k.lower() not in ("content-length", "connection", "transfer-encoding")]
        # A HEAD answer's length is the object's, not that of its (empty) body.
        self.answer(resp.status, kept, data, self.command == "HEAD",
                    resp.getheader("Content-Length") if self.command == "HEAD" else None)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = handle_any


http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
