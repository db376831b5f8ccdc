#!/usr/bin/python3
"""A tenant's apt repository for the end-to-end cases.

    tenant-repo.py ADDRESS PORT DIR LOG

Serves DIR over HTTP on ADDRESS:PORT, and records every request in LOG,
one line each. Paths under /stall/ answer with headers and then one
byte every 5 seconds (a server that keeps every read of apt alive but
never delivers); /redirect/URL answers 302 to URL. Ends on SIGTERM.
"""
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        with open(LOG, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))

    def do_GET(self):
        if self.path.startswith("/stall/"):
            self.log_message("")
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            for _ in range(200):
                try:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(5)
            return
        if self.path.startswith("/redirect/"):
            self.log_message("")
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()


ADDRESS, PORT, DIR, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
os.chdir(DIR)
server = http.server.ThreadingHTTPServer((ADDRESS, PORT), Handler)
server.daemon_threads = True
server.serve_forever()
