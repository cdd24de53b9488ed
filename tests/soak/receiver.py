#!/usr/bin/python3
"""The API as the soak's daemon sees it: a loopback HTTP server that takes multipart uploads at
POST /api and behaves as the file MODE (JSON, rewritten by the soak at any time) says at the
moment a request arrives:

    ok      read the body, answer 200
    500     read the body, answer 500
    401     read the body, answer 401 (whatever the key)
    hang    read the body, never answer (until the client gives up or 40 s pass)
    reset   reset the connection, half the time before the body is read, half after it
    slow    read the body in small pieces, answer 200 with a body that trickles out over 2 s

Every request is one JSON line in LOG, written before the answer ("received": field, file name,
SHA-256 and length of the file part, whether the key was right, the answer about to be given),
and a second line once the answer went out ("answered"). A request whose second line is missing
lost its answer: the receiver was killed, hung or reset after it had the whole body.

    receiver.py PORT KEY MODE LOG
"""

import hashlib
import http.server
import itertools
import json
import os
import select
import socket
import struct
import sys
import threading
import time

PORT, KEY, MODE, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
HANG_LIMIT = 40.0
ids = itertools.count()
ids_lock = threading.Lock()
log_lock = threading.Lock()
log_fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
# Request ids stay unique across restarts of the receiver.
run_id = f"{os.getpid()}-{time.time():.0f}"


def record(**fields):
    line = (json.dumps(fields, sort_keys=True) + "\n").encode()
    with log_lock:
        os.write(log_fd, line)


def mode():
    try:
        with open(MODE, encoding="utf-8") as f:
            return json.load(f)["mode"]
    except (OSError, ValueError, KeyError):
        return "ok"


def file_part(content_type, body):
    """The first part's field name, file name and content, taken from the bytes exactly."""
    boundary = None
    for param in content_type.split(";")[1:]:
        key, _, value = param.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"').encode()
    if not boundary:
        return None
    start = body.find(b"--" + boundary + b"\r\n")
    head_end = body.find(b"\r\n\r\n", start)
    end = body.find(b"\r\n--" + boundary, head_end + 4)
    if start < 0 or head_end < 0 or end < 0:
        return None
    head = body[start:head_end].decode("utf-8", "replace")
    field = filename = ""
    for line in head.split("\r\n"):
        if line.lower().startswith("content-disposition:"):
            for param in line.split(";")[1:]:
                key, _, value = param.strip().partition("=")
                if key == "name":
                    field = value.strip('"')
                elif key == "filename":
                    filename = value.strip('"')
    return field, filename, body[head_end + 4:end]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        with ids_lock:
            rid = f"{run_id}-{next(ids)}"
        started = time.time()
        how = mode()
        length = int(self.headers.get("Content-Length", "0"))
        key_ok = self.headers.get("Authorization") == "Bearer " + KEY
        late_reset = how == "reset" and int.from_bytes(os.urandom(1), "little") % 2 == 1
        if how == "reset" and not late_reset:
            self.rfile.read(min(length, 512))
            record(id=rid, kind="received", t=started, path=self.path, complete=False, answer="reset")
            self.reset()
            return
        body = self.read_body(length, slow=how == "slow")
        if len(body) < length:
            record(id=rid, kind="received", t=started, path=self.path, complete=False, answer="client-gone")
            self.close_connection = True
            return
        part = file_part(self.headers.get("Content-Type", ""), body)
        field, name, content = part if part else ("", "", b"")
        answer = {"ok": 200, "slow": 200, "500": 500, "401": 401}.get(how, how if how != "reset" else "reset-late")
        if not key_ok and answer == 200:
            answer = 401
        record(id=rid, kind="received", t=started, t_body=time.time(), path=self.path, complete=part is not None,
               field=field, name=name, sha=hashlib.sha256(content).hexdigest(), len=len(content), key_ok=key_ok,
               answer=answer)
        if how == "hang":
            self.hang()
            record(id=rid, kind="answered", t=time.time(), answer="none")
            return
        if answer == "reset-late":
            self.reset()
            record(id=rid, kind="answered", t=time.time(), answer="none")
            return
        payload = b'{"status":"stored"}' if answer == 200 else b'{"error":"soak"}'
        self.send_response(answer)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.flush()
        if how == "slow":
            for i in range(len(payload)):
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
                time.sleep(2.0 / len(payload))
        else:
            self.wfile.write(payload)
            self.wfile.flush()
        record(id=rid, kind="answered", t=time.time(), answer=answer)

    def read_body(self, length, slow):
        parts, got = [], 0
        while got < length:
            piece = self.rfile.read(min(length - got, 4096 if slow else 1 << 20))
            if not piece:
                break
            parts.append(piece)
            got += len(piece)
            if slow:
                time.sleep(0.01)
        return b"".join(parts)

    def hang(self):
        deadline = time.time() + HANG_LIMIT
        while time.time() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.5)
            if readable and not self.connection.recv(1, socket.MSG_PEEK):
                break
        self.close_connection = True

    def reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a reset or a vanished client is part of the game


if __name__ == "__main__":
    Server(("127.0.0.1", PORT), Handler).serve_forever()
