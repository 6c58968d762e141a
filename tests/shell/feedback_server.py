#!/usr/bin/python3
"""A feedback server for the tests: HTTPS on loopback with the given
certificate. Each POST's multipart parts are recorded in OUT/request.json
(names in order, file names, values, sizes, the Expect header) and the part
named "file" is saved as OUT/file.bin; the answer has the given status.
--slow reads the body in small pieces with pauses, for cancel tests.
Prints "listening <port>" once ready."""
import argparse
import email.parser
import email.policy
import http.server
import json
import os
import ssl
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--slow", action="store_true")
    args = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = b""
            while len(body) < length:
                chunk = self.rfile.read(min(4096 if args.slow else 1 << 20, length - len(body)))
                if not chunk:
                    return  # the client went away
                body += chunk
                if args.slow:
                    time.sleep(0.05)
            head = ("Content-Type: %s\r\n\r\n" % self.headers["Content-Type"]).encode()
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
            parts = []
            for part in msg.iter_parts():
                data = part.get_payload(decode=True)
                entry = {"name": part.get_param("name", header="content-disposition"),
                         "filename": part.get_filename(), "size": len(data)}
                if entry["filename"] is None:
                    entry["value"] = data.decode("utf-8", "replace")
                else:
                    with open(os.path.join(args.out, "file.bin"), "wb") as f:
                        f.write(data)
                parts.append(entry)
            record = {"path": self.path, "expect": self.headers.get("Expect"), "parts": parts}
            with open(os.path.join(args.out, "request.json"), "w") as f:
                json.dump(record, f)
            reply = b"stored\n" if args.status < 400 else b"error\n"
            self.send_response(args.status)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


main()
