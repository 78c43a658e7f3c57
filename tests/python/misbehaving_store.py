"""An S3 look-alike that serves a directory and then misbehaves on payloads.bin ranges.

Run as a child process (the binding holds the interpreter lock while it waits for an answer):
    python misbehaving_store.py PORT DIRECTORY MODE
MODE "cut" answers a range with its full Content-Length and closes after half the body; "error"
answers 500 with an S3 error body that also echoes a signature, as some S3 errors do.
"""

import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        path = os.path.join(DIRECTORY, name)
        if not os.path.isfile(path):
            self.answer(404, b"<Error><Code>NoSuchKey</Code><Message>no such key</Message></Error>")
            return
        with open(path, "rb") as f:
            data = f.read()
        ranged = self.headers.get("Range")
        if name != "payloads.bin" or not ranged:
            self.answer(200, data)
            return
        if MODE == "error":
            self.answer(500, b"<Error><Code>InternalError</Code><Message>try again</Message>"
                             b"<StringToSign>AWS4-HMAC-SHA256 signed-headers</StringToSign></Error>")
            return
        start, end = (int(x) for x in ranged.split("=")[1].split("-"))
        body = data[start:end + 1]
        self.send_response(206)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        self.close_connection = True

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    PORT, DIRECTORY, MODE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    http.server.HTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
