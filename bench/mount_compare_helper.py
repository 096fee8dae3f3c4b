#!/usr/bin/env python3
# The Python side of bench/mount-compare: file contents and their md5 manifests, the bucket
# checks (every object there with the size and md5 written), fio's own figures and the table of
# medians. Each subcommand is called by the script; a failed check exits 1 with the reason.
#
#   make DIR COUNT SIZE DIRS SEED MANIFEST [START]
#                                            writes COUNT files (distinct contents) below DIR,
#                                            one process, and their manifest (path, size, md5);
#                                            with START: once the file START exists
#   expect COUNT SIZE DIRS SEED MANIFEST     the manifest alone (the same names and contents)
#   verify-tree DIR MANIFEST                 every file of the manifest read below DIR: md5
#   tree-manifest DIR MANIFEST               the manifest of the regular files below DIR (names
#                                            relative to DIR); prints their number
#   md5 FILE                                 the md5 of one file (1 MiB reads)
#   fail MESSAGE                             reports a failed check and exits 1
#   wait-bucket ENDPOINT KEY SECRET REGION BUCKET PREFIX MANIFEST [GO OUT]
#                                            waits (at most 10 minutes) until every object of the
#                                            manifest is in the bucket under PREFIX with its size;
#                                            exits at once on arrival, without further checks;
#                                            with GO and OUT: starts looking once the file GO
#                                            exists and writes the time of arrival into OUT
#   check-bucket ENDPOINT KEY SECRET REGION BUCKET PREFIX MANIFEST
#                                            the md5 of every object: its ETag when that is a
#                                            plain MD5 (single PUT), else the body downloaded
#   fio-mibps JSON rw                        fio's own bandwidth of the group (MiB/s)
#   fio-bytes JSON rw                        the bytes the group read or wrote
#   fio-seconds JSON rw                      fio's own run time of the group (s)
#   fio-lat JSON PERCENTILE                  read completion latency percentile (ms, unrounded)
#   table RESULTS MEMORY RAW                 prints the tables (medians over the runs)
#   count-proxy UPSTREAM PORTFILE LOG        forwards every request to UPSTREAM (http://H:P)
#                                            as it came (its Host header too, so signatures
#                                            hold) and counts them; writes its port into
#                                            PORTFILE and "METHOD kind target" of each request
#                                            (kind: list, object or bucket) into LOG; GET /.counts
#                                            answers the count so far (no request of its own
#                                            is counted)
#   request-kinds LOG FROM                   the requests of LOG after its first FROM, by kind
#   git-repo DIR COUNT MANIFEST              a git repository of COUNT files (20 directories,
#                                            distinct contents of 100 to 8,000 bytes), one
#                                            commit; MANIFEST lists its files
#   count PORT                               the count of the proxy on PORT
import hashlib
import json
import os
import random
import statistics
import sys
import time


def fail(message):
    print("mount-compare: CHECK FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def content(seed, index, size):
    return random.Random(seed * 1000003 + index).randbytes(size)


def names(count, dirs):
    for i in range(count):
        yield i, ("d%02d/f%06d" % (i % dirs, i)) if dirs > 1 else ("f%06d" % i)


def write_manifest(path, rows):
    with open(path, "w") as out:
        for name, size, digest in rows:
            out.write("%s\t%d\t%s\n" % (name, size, digest))


def read_manifest(path):
    rows = []
    with open(path) as f:
        for line in f:
            name, size, digest = line.rstrip("\n").split("\t")
            rows.append((name, int(size), digest))
    return rows


def cmd_make(top, count, size, dirs, seed, manifest, start=None, write=True):
    count, size, dirs, seed = int(count), int(size), int(dirs), int(seed)
    if start is not None:
        # Started before the timed job: the files are written once START exists.
        contents = [content(seed, i, size) for i in range(count)]
        while not os.path.exists(start):
            time.sleep(0.002)
    if write:
        for d in range(dirs if dirs > 1 else 0):
            os.makedirs(os.path.join(top, "d%02d" % d), exist_ok=True)
    rows = []
    for i, name in names(count, dirs):
        data = contents[i] if start is not None else content(seed, i, size)
        if write:
            with open(os.path.join(top, name), "wb") as f:
                f.write(data)
        rows.append((name, size, hashlib.md5(data).hexdigest()))
    write_manifest(manifest, rows)


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            h.update(block)
    return h.hexdigest()


def cmd_verify_tree(top, manifest):
    bad = []
    for name, size, digest in read_manifest(manifest):
        path = os.path.join(top, name)
        try:
            got = md5_file(path)
            got_size = os.path.getsize(path)
        except OSError as e:
            bad.append("%s: %s" % (name, e))
            continue
        if got != digest or got_size != size:
            bad.append("%s: md5 %s size %d, written %s size %d" % (name, got, got_size, digest, size))
    if bad:
        fail("%d of the files read below %s differ from what was written, first: %s"
             % (len(bad), top, "; ".join(bad[:5])))


def cmd_tree_manifest(top, manifest):
    rows = []
    for base, dirs, files in os.walk(top):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(base, f)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            rows.append((os.path.relpath(path, top), os.path.getsize(path), md5_file(path)))
    write_manifest(manifest, rows)
    print(len(rows))


def client(endpoint, key, secret, region):
    import boto3
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=key,
                        aws_secret_access_key=secret, region_name=region)


def listing(s3, bucket, prefix):
    found = {}
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for o in page.get("Contents", []):
            found[o["Key"]] = (o["Size"], o["ETag"].strip('"'))
    return found


def cmd_wait_bucket(endpoint, key, secret, region, bucket, prefix, manifest, go=None, out=None):
    s3 = client(endpoint, key, secret, region)
    want = {prefix + name: size for name, size, _ in read_manifest(manifest)}
    if go is not None:
        # Started before the timed job, so that neither Python's nor boto3's start-up is
        # counted: the first listing waits until the job has ended.
        s3.list_objects_v2(Bucket=bucket, Prefix=prefix, MaxKeys=1)
        while not os.path.exists(go):
            time.sleep(0.005)
    deadline = time.time() + 600
    while True:
        found = listing(s3, bucket, prefix)
        if all(k in found and found[k][0] == s for k, s in want.items()):
            if out is not None:
                with open(out, "w") as f:
                    f.write(repr(time.time()))
            return
        if time.time() > deadline:
            missing = [k for k, s in want.items() if k not in found or found[k][0] != s]
            fail("%d objects under %s not in the bucket with their size after 10 minutes, first: %s"
                 % (len(missing), prefix, missing[:5]))
        time.sleep(0.1)


def cmd_check_bucket(endpoint, key, secret, region, bucket, prefix, manifest):
    s3 = client(endpoint, key, secret, region)
    found = listing(s3, bucket, prefix)
    bad = []
    for name, size, digest in read_manifest(manifest):
        k = prefix + name
        if k not in found:
            bad.append(k + ": missing")
            continue
        got_size, etag = found[k]
        if "-" in etag or len(etag) != 32:
            h = hashlib.md5()
            for block in s3.get_object(Bucket=bucket, Key=k)["Body"].iter_chunks(1 << 20):
                h.update(block)
            etag = h.hexdigest()
        if etag != digest or got_size != size:
            bad.append("%s: md5 %s size %d, written %s size %d" % (k, etag, got_size, digest, size))
    if bad:
        fail("%d objects in the bucket differ from what was written, first: %s"
             % (len(bad), "; ".join(bad[:5])))


def fio_group(path, rw):
    return json.load(open(path))["jobs"][0][rw]


def cmd_fio_mibps(path, rw):
    print(repr(fio_group(path, rw)["bw_bytes"] / 1048576.0))


def cmd_fio_bytes(path, rw):
    print(fio_group(path, rw)["io_bytes"])


def cmd_fio_seconds(path, rw):
    print(repr(fio_group(path, rw)["runtime"] / 1000.0))


def cmd_fio_lat(path, percentile):
    job = fio_group(path, "read")
    pct = job.get("clat_ns", job.get("lat_ns", {})).get("percentile", {})
    key = min(pct, key=lambda k: abs(float(k) - float(percentile)))
    print(repr(pct[key] / 1e6))


def request_kind(method, path):
    base, _, query = path.partition("?")
    if "list-type" in query or "prefix=" in query or "delimiter=" in query:
        return "list"
    return "object" if base.strip("/").count("/") >= 1 else "bucket"


def cmd_count_proxy(upstream, port_file, log_path):
    import http.client
    import http.server
    import socketserver
    import threading
    import urllib.parse
    target = urllib.parse.urlsplit(upstream)
    log = open(log_path, "a")
    lock = threading.Lock()
    count = [0]
    local = threading.local()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def forward(self):
            if self.path == "/.counts":
                with lock:
                    body = str(count[0]).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            with lock:
                count[0] += 1
                log.write("%s %s %s\n" % (self.command, request_kind(self.command, self.path),
                                           self.path))
                log.flush()
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else None
            conn = getattr(local, "conn", None)
            for attempt in (0, 1):
                if conn is None:
                    conn = http.client.HTTPConnection(target.hostname, target.port, timeout=300)
                try:
                    conn.putrequest(self.command, self.path, skip_host=True,
                                    skip_accept_encoding=True)
                    for name, value in self.headers.items():
                        conn.putheader(name, value)
                    conn.endheaders(body)
                    answer = conn.getresponse()
                    data = answer.read()
                    break
                except (http.client.HTTPException, OSError):
                    conn.close()
                    conn = None
                    if attempt == 1:
                        raise
            local.conn = conn
            self.send_response_only(answer.status, answer.reason)
            for name, value in answer.getheaders():
                if name.lower() not in ("transfer-encoding", "connection", "content-length"):
                    self.send_header(name, value)
            if self.command == "HEAD":
                self.send_header("Content-Length", answer.getheader("Content-Length", "0"))
            else:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            if answer.getheader("Connection", "").lower() == "close":
                conn.close()
                local.conn = None

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # a client that drops its connection ends only its own handler

    server = Server(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def cmd_count(port):
    import urllib.request
    with urllib.request.urlopen("http://127.0.0.1:%s/.counts" % port, timeout=60) as f:
        print(f.read().decode())


def cmd_request_kinds(log_path, start):
    kinds = {}
    with open(log_path) as f:
        for line in list(f)[int(start):]:
            kind = " ".join(line.split()[:2])
            kinds[kind] = kinds.get(kind, 0) + 1
    print(", ".join("%s %d" % (k, n) for k, n in sorted(kinds.items())) or "none")


def cmd_racy_files(repo, manifest):
    # The work-tree files of MANIFEST that git re-reads at its next status: those whose
    # modification time is not older than the index's own second (git's racy check, as git
    # built without USE_NSEC makes it, Debian's included). Read from stat alone.
    index = os.stat(os.path.join(repo, ".git", "index")).st_mtime_ns // 10**9
    print(sum(1 for name, _, _ in read_manifest(manifest)
              if os.lstat(os.path.join(repo, name)).st_mtime_ns // 10**9 >= index))


def cmd_git_repo(top, count, manifest):
    import subprocess
    count = int(count)
    os.makedirs(top)
    rows = []
    for i, name in names(count, 20):
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content(5, i, 100 + (i * 7919) % 7900)
        with open(path, "wb") as f:
            f.write(data)
        rows.append((name, len(data), hashlib.md5(data).hexdigest()))
    write_manifest(manifest, rows)
    env = dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost",
               GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@localhost")
    for argv in (["git", "init", "-q"], ["git", "add", "-A"],
                 ["git", "commit", "-q", "-m", "bench tree"]):
        subprocess.run(argv, cwd=top, env=env, check=True)


def read_tsv(path):
    rows = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 3:
                    rows.append((parts[0], parts[1], float(parts[2])))
    return rows


def medians(rows):
    cells = {}
    for row, name, value in rows:
        cells.setdefault((row, name), []).append(value)
    return {k: (statistics.median(v), len(v)) for k, v in cells.items()}


JOB_ROWS = ["seq read 1 job", "seq read 4 jobs", "rand 4K p50 ms", "rand 4K p99 ms",
            "rand 4K fetched/served", "seq write", "seq write CPU s",
            "seq write dd CPU s", "create 4K files/s", "ls -lR cold files/s",
            "ls -lR warm files/s", "cp -r out files/s", "untar+sync files/s",
            "du -s cold files/s", "find cold files/s", "git clone s", "git clone requests",
            "git status warm racy files", "git status warm s", "git status warm requests",
            "git status cold s",
            "git status cold requests", "history clone s", "history log -p s",
            "history grep warm s", "history status warm s", "history grep cold s",
            "history status cold s"]
# Rows where less is better: the tool's figure over the best peer's is turned round.
LOWER_IS_BETTER = (" ms", "/served", " s", " requests")
# Rows that describe the job rather than measure the tool: no ratio.
NO_RATIO = ("git status warm racy files",)
# s3fs downloads the whole object to a local file before the first random read is answered.
LOCAL_COPY = {("rand 4K p50 ms", "s3fs"), ("rand 4K p99 ms", "s3fs"),
              ("rand 4K fetched/served", "s3fs")}


def fmt(value):
    if value is None:
        return "-"
    if abs(value) < 10:
        return "%.2f" % value if abs(value) >= 0.01 or value == 0 else "%.4f" % value
    return "%.1f" % value


def cmd_table(results, memory, raw):
    # tovifs runs twice: as users without POSIX attributes have it, and with them on (the
    # bucket's "toviposix" tag set), as s3fs, which stores mode, owner and time on every object,
    # always runs. The peers run twice too: with the script's plain options and ("-fast") with
    # the speed options of their own documentation. Each tovifs is measured against the best
    # peer of each kind.
    # "tovifs-base" and "tovifs-posix-base" (an earlier build, TOVIFS_BASE) get their own
    # columns when they ran.
    res = medians(read_tsv(results))
    ours = ["tovifs", "tovifs-posix"]
    for base in ("tovifs-base", "tovifs-posix-base"):
        if any(c == base for _, c in res):
            ours.append(base)
    plain_peers = ["s3fs", "rclone"]
    fast_peers = ["s3fs-fast", "rclone-fast"]
    cols = ours + ["s3fs", "s3fs-fast", "rclone", "rclone-fast"]
    # The local disk (the history job's reference) gets a column when it ran; it is no peer.
    if any(c == "local" for _, c in res):
        cols.append("local")
    runs = max([n for _, n in res.values()] or [0])
    print("\nmedians of %d run(s); the tools ran in a rotated order per run" % runs)
    print("\"vs best\": over the best plain peer; \"vs fast\": over the best peer with its "
          "documented speed options")
    head = "%-22s" + " %12s" * len(cols) + " %8s" * (2 * len(ours))
    labels = {"tovifs": "vs %s", "tovifs-posix": "posix vs", "tovifs-base": "base vs",
              "tovifs-posix-base": "pbase vs"}
    ratio_heads = [labels[m] % kind if "%" in labels[m] else labels[m]
                   for kind in ("best", "fast") for m in ours]
    print(head % ("job", *cols, *ratio_heads))
    for row in JOB_ROWS:
        vals = {c: res[(row, c)][0] for c in cols if (row, c) in res}
        cells = []
        for c in cols:
            text = fmt(vals.get(c))
            if (row, c.replace("-fast", "")) in LOCAL_COPY and c in vals:
                text += "*"
            cells.append(text)
        ratios = []
        for group in (plain_peers, fast_peers):
            peers = [vals[c] for c in group if c in vals]
            for mine in ours:
                ratio = "-"
                q = vals.get(mine)
                if q is not None and peers and row not in NO_RATIO:
                    if row.endswith(LOWER_IS_BETTER):
                        best = min(peers)
                        ratio = "%.2f" % (best / q) if q > 0 else "inf"
                    else:
                        best = max(peers)
                        ratio = "%.2f" % (q / best) if best > 0 else "inf"
                ratios.append(ratio)
        print(head % (row, *cells, *ratios))
    if any((r, c) in res for r, _ in LOCAL_COPY for c in ("s3fs", "s3fs-fast")):
        print("* s3fs: read from its local copy after downloading the whole object")

    rawm = medians(read_tsv(raw))
    def r(name):
        return rawm.get((name, "curl"), (None, 0))[0]
    get1, get4, put1, put4 = r("GET"), r("GET 4 ranges"), r("PUT"), r("PUT 4 parallel")
    print("\nraw (curl): GET one stream %s MiB/s, GET with 4 parallel ranges %s MiB/s, "
          "PUT one stream %s MiB/s, 4 parallel PUTs %s MiB/s"
          % (fmt(get1), fmt(get4), fmt(put1), fmt(put4)))
    qread = res.get(("seq read 1 job", "tovifs"), (None,))[0]
    qread4 = res.get(("seq read 4 jobs", "tovifs"), (None,))[0]
    qwrite = res.get(("seq write", "tovifs"), (None,))[0]
    def ratio(a, b):
        return "%.2f" % (a / b) if a is not None and b else "-"
    print("tovifs seq read 1 job / raw GET %s, / raw GET 4 ranges %s; seq read 4 jobs / 1 job %s; "
          "seq write / raw PUT %s, / 4 parallel PUTs %s"
          % (ratio(qread, get1), ratio(qread, get4), ratio(qread4, qread), ratio(qwrite, put1),
             ratio(qwrite, put4)))
    print("small 4 KiB ranged GET: %s ms on a new connection, %s ms on a kept-alive one"
          % (fmt(r("small new ms")), fmt(r("small kept ms"))))

    mem = medians(read_tsv(memory))
    print("\npeak resident memory per job (MiB, VmHWM reset before each job; a row \"JOB +Ns\": "
          "the resident memory (VmRSS) N s after the job)")
    mem_head = "%-22s" + " %12s" * len(cols) + " %10s"
    print(mem_head % ("job", *cols, "÷ rclone"))
    jobs = []
    for job, _, _ in read_tsv(memory):
        if job not in jobs:
            jobs.append(job)
    for job in jobs:
        vals = {c: mem[(job, c)][0] / 1024.0 for c in cols if (job, c) in mem}
        ratio_text = "%.2f" % (vals["tovifs"] / vals["rclone"]) \
            if "tovifs" in vals and vals.get("rclone") else "-"
        print(mem_head % (job, *[("%.0f" % vals[c]) if c in vals else "-" for c in cols],
                          ratio_text))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "make":
        cmd_make(*args)
    elif cmd == "expect":
        cmd_make(None, *args, write=False)
    elif cmd == "verify-tree":
        cmd_verify_tree(*args)
    elif cmd == "tree-manifest":
        cmd_tree_manifest(*args)
    elif cmd == "md5":
        print(md5_file(args[0]))
    elif cmd == "wait-bucket":
        cmd_wait_bucket(*args)
    elif cmd == "check-bucket":
        cmd_check_bucket(*args)
    elif cmd == "fio-mibps":
        cmd_fio_mibps(*args)
    elif cmd == "fio-bytes":
        cmd_fio_bytes(*args)
    elif cmd == "fio-seconds":
        cmd_fio_seconds(*args)
    elif cmd == "fio-lat":
        cmd_fio_lat(*args)
    elif cmd == "fail":
        fail(args[0])
    elif cmd == "table":
        cmd_table(*args)
    elif cmd == "count-proxy":
        cmd_count_proxy(*args)
    elif cmd == "count":
        cmd_count(*args)
    elif cmd == "request-kinds":
        cmd_request_kinds(*args)
    elif cmd == "racy-files":
        cmd_racy_files(*args)
    elif cmd == "git-repo":
        cmd_git_repo(*args)
    else:
        fail("unknown subcommand " + cmd)


if __name__ == "__main__":
    main()
