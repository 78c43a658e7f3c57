"""An S3 look-alike that serves a directory, whatever the bucket and prefix, and then misbehaves on
payloads.bin ranges or, when the prefix names files (joined by "+", as in s3://bkt/edgemeta.bin),
on the whole-object GETs of those files only.

Run as a child process (the binding holds the interpreter lock while it waits for an answer):
    python misbehaving_store.py PORT DIRECTORY MODE [CERTFILE KEYFILE]
With CERTFILE and KEYFILE it answers over TLS with that certificate chain and key.
MODE "none" serves every GET faithfully.
MODE "cut" answers with the full Content-Length and closes after half the body; "error" answers 500
with an S3 error body that also echoes a signature, as some S3 errors do. For named files also:
"503" and "403" (those statuses), "reset" (the connection closes before any answer),
"short-length" (a Content-Length one byte short of the body) and "flip" (one bit of the body
changed, the length kept). For both: "trickle" (the body at 2 bytes a second) and "oversend" (a
10 GB body, with status 200 for a range: the Range header ignored). A MODE ending in "-once"
misbehaves on the first such request only and serves the rest as it should. Each time it
misbehaves it prints "misbehaving NAME".
"""

import http.server
import os
import ssl
import sys
import time
import urllib.parse

HUGE = 10 * 2**30


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        segments = urllib.parse.unquote(self.path.split("?")[0]).strip("/").split("/")
        name = segments[-1]
        targets = set(segments[-2].split("+")) if len(segments) > 1 else set()
        targets = {t for t in targets if os.path.isfile(os.path.join(DIRECTORY, t))}
        path = os.path.join(DIRECTORY, name)
        if not os.path.isfile(path):
            self.answer(404, b"<Error><Code>NoSuchKey</Code><Message>no such key</Message></Error>")
            return
        with open(path, "rb") as f:
            data = f.read()
        ranged = self.headers.get("Range")
        start, end = (int(x) for x in ranged.split("=")[1].split("-")) if ranged else (0, len(data) - 1)
        misbehaves = name in targets if not ranged else name == "payloads.bin" and not targets
        if MODE == "none" or not misbehaves or not self.misbehaving_now(name):
            self.answer(206 if ranged else 200, data[start:end + 1])
            return
        if MODE in ("trickle", "oversend"):
            self.stream(206 if ranged else 200, data[start:end + 1])
            return
        if not ranged:
            self.misbehave_whole(data)
            return
        if MODE == "error":
            self.answer(500, b"<Error><Code>InternalError</Code><Message>try again</Message>"
                             b"<StringToSign>AWS4-HMAC-SHA256 signed-headers</StringToSign></Error>")
            return
        body = data[start:end + 1]
        self.send_response(206)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        self.close_connection = True

    def misbehave_whole(self, data):
        if MODE in ("error", "503", "403"):
            status = 500 if MODE == "error" else int(MODE)
            self.answer(status, b"<Error><Code>Failed</Code><Message>no</Message></Error>")
        elif MODE == "reset":
            self.close_connection = True
            self.connection.shutdown(2)
        elif MODE == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif MODE == "short-length":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data) - 1))
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
        else:  # flip
            middle = len(data) // 2
            self.answer(200, data[:middle] + bytes([data[middle] ^ 0x10]) + data[middle + 1:])

    def misbehaving_now(self, name):
        global MISBEHAVED
        if ONCE and MISBEHAVED:
            return False
        MISBEHAVED = True
        print("misbehaving", name, flush=True)
        return True

    def stream(self, status, body):
        """The body at 2 bytes a second, or HUGE bytes of it over and over (status 200), until the
        client hangs up."""
        try:
            if MODE == "trickle":
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.5)
            else:
                self.send_response(200)
                self.send_header("Content-Length", str(HUGE))
                self.end_headers()
                chunk = (body * (65536 // max(len(body), 1) + 1))[:65536]
                for _ in range(HUGE // len(chunk)):
                    self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    PORT, DIRECTORY, MODE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    ONCE, MISBEHAVED = MODE.endswith("-once"), False
    MODE = MODE.removesuffix("-once")
    server = http.server.HTTPServer(("127.0.0.1", PORT), Handler)
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
