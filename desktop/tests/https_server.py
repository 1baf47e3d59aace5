#!/usr/bin/env python3
"""A loopback HTTPS server for the update tests.

Serves the files of a folder on 127.0.0.1 (a free port, printed on the first
line of stdout) with the given certificate. A file "routes.json" in the folder,
read on every request, changes how a path is answered:
  {"/x": {"stall": true}}                   accept, then never answer
  {"/x": {"redirect": "https://..."}}       302 to that address
  {"/x": {"short": 1}}                      Content-Length says 1 byte more
  {"/x": {"no_length": true}}               no Content-Length, close at end
  {"/x": {"status": 404}}                   that status, empty body
  {"/x": {"cut": 100}}                      send 100 bytes of the body, then hang up
  {"/x": {"hold": "go", "after": 100}}      send 100 bytes, then wait until a file
                                            "go" exists in the folder (up to 30 s)
Stops when stdin closes.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        path = self.path.split("?")[0]
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(path + " " + self.headers.get("User-Agent", "") + "\n")
        route = routes.get(path, {})
        if route.get("stall"):
            time.sleep(30)
            return
        if "redirect" in route:
            self.send_response(302)
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in route:
            self.send_response(route["status"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = os.path.join(root, path.lstrip("/"))
        if not os.path.isfile(name):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(name)
        self.send_response(200)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size + route.get("short", 0)))
        self.end_headers()
        with open(name, "rb") as f:
            if "cut" in route:
                self.wfile.write(f.read(route["cut"]))
                self.wfile.flush()
                self.close_connection = True
                return
            if "hold" in route:
                self.wfile.write(f.read(route.get("after", 0)))
                self.wfile.flush()
                until = time.monotonic() + 30
                go = os.path.join(root, route["hold"])
                while not os.path.exists(go) and time.monotonic() < until:
                    time.sleep(0.01)
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.wfile.write(chunk)
        if route.get("short"):
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
