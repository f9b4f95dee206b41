#!/usr/bin/env python3
"""HTTPS backend and storage peer of the client log upload tests.

POST /rpc answers the grant and completion calls of the upload job; the grant
names /storage on this server. Scripted faults: "/rpc?storage_fail=N" makes
the first N form posts answer 503, "/rpc?complete_fail=N" the first N
completion calls answer 500. POST /echo describes the request it got,
/status/NNN answers that status, /stall never answers. Every request is
appended to the log file as one JSON line.
"""
import argparse
import email.parser
import hashlib
import json
import ssl
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
state = {"storage_fail": 0, "complete_fail": 0, "stored_size": None, "upload_id": None}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        record = {
            "method": self.command,
            "path": url.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "bodyLength": len(body),
            "bodySha256": hashlib.sha256(body).hexdigest(),
        }
        with lock:
            with open(self.server.log_path, "a") as log:
                log.write(json.dumps(record) + "\n")
        if url.path == "/echo":
            return self.reply(200, json.dumps(record))
        if url.path.startswith("/status/"):
            status = int(url.path.split("/")[2])
            return self.reply(status, "status %d" % status, "text/plain")
        if url.path == "/stall":
            time.sleep(60)
            return
        if url.path == "/rpc":
            return self.rpc(json.loads(body), query)
        if url.path == "/storage":
            return self.storage(body)
        self.reply(404, "no such path", "text/plain")

    def rpc(self, call, query):
        method = call["method"]
        if method == "create-client-log-upload":
            with lock:
                state["storage_fail"] = int(query.get("storage_fail", "0"))
                state["complete_fail"] = int(query.get("complete_fail", "0"))
                state["upload_id"] = str(uuid.uuid4())
            result = {
                "uploadId": state["upload_id"],
                "uploadToken": hashlib.sha256(b"token").hexdigest(),
                "uploadExpiresAt": "2030-01-01T00:00:00Z",
                "tokenExpiresAt": None,
                "maxFileBytes": None,
                "uploadUrl": "https://127.0.0.1:%d/storage" % self.server.server_port,
                "formFields": {"key": "uploads/x.7z", "policy": "cG9saWN5"},
            }
        elif method == "complete-client-log-upload":
            with lock:
                if state["complete_fail"] > 0:
                    state["complete_fail"] -= 1
                    return self.reply(500, "{}")
            result = {
                "uploadId": state["upload_id"],
                "status": "ready",
                "fileSize": state["stored_size"],
                "uploadedAt": "2030-01-01T00:00:00Z",
                "expiresAt": "2030-01-08T00:00:00Z",
            }
        else:
            return self.reply(200, json.dumps({"jsonrpc": "2.0", "id": call.get("id"),
                                               "error": {"code": -32601, "message": "no such method"}}))
        self.reply(200, json.dumps({"jsonrpc": "2.0", "id": call["id"], "result": result}))

    def storage(self, body):
        with lock:
            if state["storage_fail"] > 0:
                state["storage_fail"] -= 1
                return self.reply(503, "busy", "text/plain")
        head = ("Content-Type: %s\r\n\r\n" % self.headers["Content-Type"]).encode()
        message = email.parser.BytesParser().parsebytes(head + body)
        for part in message.get_payload():
            if part.get_param("name", header="content-disposition") == "file":
                data = part.get_payload(decode=True)
                with lock:
                    state["stored_size"] = len(data)
                with open(self.server.log_path + ".file", "wb") as out:
                    out.write(data)
        self.reply(204, b"")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
