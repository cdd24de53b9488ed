#!/usr/bin/python3
"""The API as the box's daemon sees it: a loopback HTTP server that takes multipart uploads at
POST /api and writes one line per request to a log file, after a first line "listening PORT":

    stored NAME SHA256 SIZE         the upload was accepted (200)
    refused NAME                    the file's name starts with "refuse-": answered 503
    unauthorized NAME               the bearer token was wrong: answered 401

    receiver.py PORT TOKEN LOGFILE
"""

import email.parser
import email.policy
import hashlib
import http.server
import sys


def file_part(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    for part in message.iter_parts():
        if part.get_param("name", header="content-disposition") == "file":
            return part.get_filename() or "", part.get_payload(decode=True) or b""
    return "(no file part)", b""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        name, content = file_part(self.headers.get("Content-Type", ""), body)
        if self.path != "/api":
            status, line = 404, f"notfound {self.path}"
        elif self.headers.get("Authorization") != "Bearer " + TOKEN:
            status, line = 401, f"unauthorized {name}"
        elif name.startswith("refuse-"):
            status, line = 503, f"refused {name}"
        else:
            status, line = 200, f"stored {name} {hashlib.sha256(content).hexdigest()} {len(content)}"
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(line + "\n")
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port, TOKEN, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    with open(LOG, "w", encoding="utf-8") as log:
        log.write(f"listening {port}\n")
    server.serve_forever()
