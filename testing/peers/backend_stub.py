#!/usr/bin/env python3
"""A JSON-RPC backend for the client's tests, on 127.0.0.1.

Answers POSTs from per-method fixture files (<method>.json, looked up in the
fixture folders in the order given, so a test's own folder overrides the
shared one). Reads both transports: a body that starts with "{" is plain
JSON, anything else is the encrypted form (base64 of AES-256-CBC with PKCS#7
under a key and IV from HKDF-SHA256 over the two payload secrets). An
encrypted call gets an encrypted answer unless the fixture says otherwise.

Fixture members (all optional):
  result        the JSON-RPC result (default: the params received)
  error         the JSON-RPC error object ({"code", "message", "data"})
  status        HTTP status (default 200)
  raw           a body sent as it is (HTML, text); contentType with it
  contentType   the answer's Content-Type
  delayMs       wait before answering
  redirect      a Location to answer with (status 302 unless given)
  envelope      members that replace those of the JSON-RPC answer (null removes)
  plainAnswer   true: answer in plain JSON even to an encrypted call
  sequence      a list of fixtures used one per call, the last one repeating

Every request is logged, one JSON line each, before it is answered:
{"method", "path", "headers": [[name, value]...], "body", "transport",
 "call": the JSON-RPC call or null, "plain": its plain text or null}.
"""
import argparse
import base64
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HKDF_INFO = b"vantorix payload key and iv"


def derive(secret_1, secret_2):
    okm = HKDF(algorithm=hashes.SHA256(), length=48, salt=secret_2, info=HKDF_INFO).derive(secret_1)
    return okm[:32], okm[32:]


class Stub:
    def __init__(self, args):
        self.fixture_dirs = args.fixtures
        self.key, self.iv = derive(bytes.fromhex(args.secret1), bytes.fromhex(args.secret2))
        self.log_path = args.log
        self.lock = threading.Lock()
        self.calls = {}

    def encrypt(self, text):
        padder = padding.PKCS7(128).padder()
        data = padder.update(text.encode()) + padder.finalize()
        enc = Cipher(algorithms.AES(self.key), modes.CBC(self.iv)).encryptor()
        return base64.b64encode(enc.update(data) + enc.finalize()).decode()

    def decrypt(self, body):
        cipher = base64.b64decode(body.strip(), validate=True)
        dec = Cipher(algorithms.AES(self.key), modes.CBC(self.iv)).decryptor()
        data = dec.update(cipher) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return (unpadder.update(data) + unpadder.finalize()).decode()

    def fixture(self, method):
        for folder in self.fixture_dirs:
            path = os.path.join(folder, method + ".json")
            if os.path.isfile(path):
                with open(path, encoding="utf-8") as f:
                    fixture = json.load(f)
                break
        else:
            return {"error": {"code": -32601, "message": "Method not found"}}
        if "sequence" in fixture:
            with self.lock:
                n = self.calls.get(method, 0)
                self.calls[method] = n + 1
            steps = fixture["sequence"]
            fixture = steps[min(n, len(steps) - 1)]
        return fixture

    def log(self, entry):
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    stub = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.stub.log({"method": self.command, "path": self.path,
                       "headers": [[k, v] for k, v in self.headers.items()],
                       "body": "", "transport": None, "call": None, "plain": None})
        self.send_response(405)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        stub = self.stub
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("utf-8", "replace")
        encrypted = not raw.lstrip().startswith("{")
        plain, call = None, None
        try:
            plain = stub.decrypt(raw) if encrypted else raw
            call = json.loads(plain)
        except Exception:
            pass
        stub.log({"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                  "body": raw, "transport": "encrypted" if encrypted else "plain", "call": call, "plain": plain})
        if not isinstance(call, dict):
            self.answer(400, "text/plain", "unreadable call")
            return
        fixture = stub.fixture(str(call.get("method", "")))
        if fixture.get("delayMs"):
            time.sleep(fixture["delayMs"] / 1000.0)
        status = int(fixture.get("status", 200))
        if "redirect" in fixture:
            self.send_response(int(fixture.get("status", 302)))
            self.send_header("Location", fixture["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "raw" in fixture:
            self.answer(status, fixture.get("contentType", "text/plain"), fixture["raw"])
            return
        answer = {"jsonrpc": "2.0", "id": call.get("id")}
        if "error" in fixture:
            answer["error"] = fixture["error"]
        else:
            answer["result"] = fixture.get("result", call.get("params"))
        for key, value in fixture.get("envelope", {}).items():
            if value is None:
                answer.pop(key, None)
            else:
                answer[key] = value
        text = json.dumps(answer, ensure_ascii=False, separators=(",", ":"))
        if encrypted and not fixture.get("plainAnswer"):
            self.answer(status, fixture.get("contentType", "text/plain"), stub.encrypt(text))
        else:
            self.answer(status, fixture.get("contentType", "application/json"), text)

    def answer(self, status, content_type, text):
        body = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixtures", action="append", default=[])
    parser.add_argument("--log", required=True)
    parser.add_argument("--ports", required=True, help="file that receives {\"http\": p, \"https\": q}")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--secret1", required=True)
    parser.add_argument("--secret2", required=True)
    args = parser.parse_args()
    Handler.stub = Stub(args)

    servers = {"http": ThreadingHTTPServer(("127.0.0.1", 0), Handler)}
    if args.cert:
        tls = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        servers["https"] = tls
    for server in servers.values():
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = {name: server.server_address[1] for name, server in servers.items()}
    temporary = args.ports + ".tmp"
    with open(temporary, "w") as f:
        json.dump(ports, f)
    os.replace(temporary, args.ports)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
