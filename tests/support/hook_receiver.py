#!/usr/bin/env python3
"""A web hook receiver on loopback for the notification tests.

  hook_receiver.py start DIR   makes a test CA and two server certificates for 127.0.0.1 in
                               DIR, starts the receiver in the background and returns once it
                               listens; DIR/ports then names its ports as JSON:
                               {"https": ..., "wrong": ..., "http": ...}
  hook_receiver.py stop DIR    ends it.

"https" presents a certificate of DIR/ca.pem, "wrong" one of another CA, "http" is plain.
Every request is appended to DIR/requests.jsonl as {"method", "path", "body"}, a line each,
so that tests running side by side tell theirs apart by a path prefix of their own. A path
with the segment "hang" is answered after 30 s (or never, when the receiver stops first),
one with "refuse" gets 503, every other one 200.
"""

import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def openssl(*arguments, folder):
    subprocess.run(["openssl", *arguments], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(folder, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "3",
            "-subj", "/CN=Planomat Test " + name, folder=folder)


def make_server(folder, name, authority):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=127.0.0.1",
            folder=folder)
    with open(os.path.join(folder, name + ".ext"), "w") as ext:
        # OpenSSL matches 127.0.0.1 against the IP entry; Wine's certificate check compares
        # the host's text with the DNS entries only.
        ext.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem",
            "-CAkey", authority + ".key", "-CAcreateserial", "-days", "3",
            "-extfile", name + ".ext", "-out", name + ".pem", folder=folder)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."

    def setup(self):
        # The TLS handshake happens here, on the connection's own thread: done in accept, one
        # slow or stalled client would hold up every other one.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def log_message(self, *arguments):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        line = json.dumps({"method": self.command, "path": self.path, "body": body})
        with LOCK, open(os.path.join(self.folder, "requests.jsonl"), "a") as log:
            log.write(line + "\n")
        segments = self.path.split("?")[0].split("/")
        if "hang" in segments:
            time.sleep(30)
        status = 503 if "refuse" in segments else 200
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = handle_any
    do_POST = handle_any


def serve(folder, certificate):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, certificate + ".pem"),
                                os.path.join(folder, certificate + ".key"))
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def run(folder):
    Handler.folder = folder
    ports = {"https": serve(folder, "server"), "wrong": serve(folder, "wrong"),
             "http": serve(folder, None)}
    with open(os.path.join(folder, "ports.tmp"), "w") as out:
        json.dump(ports, out)
    os.replace(os.path.join(folder, "ports.tmp"), os.path.join(folder, "ports"))
    signal.sigwait([signal.SIGTERM, signal.SIGINT])


def start(folder):
    os.makedirs(folder, exist_ok=True)
    for stale in ("ports", "requests.jsonl"):
        if os.path.exists(os.path.join(folder, stale)):
            os.remove(os.path.join(folder, stale))
    make_authority(folder, "ca")
    make_authority(folder, "other-ca")
    make_server(folder, "server", "ca")
    make_server(folder, "wrong", "other-ca")
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    child = subprocess.Popen([sys.executable, __file__, "run", folder],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    with open(os.path.join(folder, "pid"), "w") as out:
        out.write(str(child.pid))
    for _ in range(200):
        if os.path.exists(os.path.join(folder, "ports")):
            return 0
        if child.poll() is not None:
            break
        time.sleep(0.05)
    print("the receiver did not start", file=sys.stderr)
    return 1


def stop(folder):
    try:
        with open(os.path.join(folder, "pid")) as pid:
            os.kill(int(pid.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
    return 0


if __name__ == "__main__":
    command, folder = sys.argv[1], os.path.abspath(sys.argv[2])
    if command == "run":
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
        run(folder)
    else:
        sys.exit(start(folder) if command == "start" else stop(folder))
