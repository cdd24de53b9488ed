#!/usr/bin/env python3
"""Serves a folder over HTTPS on a free loopback port, as the package registry serves its store.

usage: https_server.py ROOT CERT KEY PORTFILE
The port is written to PORTFILE once the server listens. Unknown paths answer 404.
"""
import functools
import http.server
import os
import ssl
import sys

root, cert, key, port_file = sys.argv[1:5]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
