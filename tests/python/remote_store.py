"""A moto S3 server in a child process on 127.0.0.1, and publishing a database directory to it."""

import json
import os
import socket
import subprocess
import sys
import time
import urllib.request
import zlib

REGION = "us-east-1"
KEY_ID = "testing-key-id"
SECRET = "testing-secret-key-do-not-print"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MotoServer:
    """moto's standalone server; the interpreter lock its binding holds keeps it out of this process."""

    def __init__(self):
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 20
        while True:
            try:
                urllib.request.urlopen(self.endpoint + "/moto-api/", timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the moto server did not start")
                time.sleep(0.1)
        self.client = client_for(self.endpoint)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def client_for(endpoint):
    import boto3

    return boto3.client(
        "s3",
        endpoint_url=endpoint,
        region_name=REGION,
        aws_access_key_id=KEY_ID,
        aws_secret_access_key=SECRET,
    )


PUBLISHED_LEFT_OUT = {"db.lock", "wal.log"}


def publish(client, directory, bucket, prefix, generation=1, skip=(), manifest=True):
    """Uploads the files of a closed database directory under `prefix` and writes manifest.json."""
    existing = [b["Name"] for b in client.list_buckets().get("Buckets", [])]
    if bucket not in existing:
        client.create_bucket(Bucket=bucket)
    segments = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name in PUBLISHED_LEFT_OUT or name in skip or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        client.put_object(Bucket=bucket, Key=f"{prefix}/{name}" if prefix else name, Body=data)
        segments.append({"name": name, "size": len(data), "crc32": zlib.crc32(data)})
    if manifest:
        body = {"version": 1, "generation": generation, "segments": segments, "created_unix": int(time.time())}
        put_text(client, bucket, prefix, "manifest.json", json.dumps(body))
    return segments


def put_text(client, bucket, prefix, name, text):
    client.put_object(Bucket=bucket, Key=f"{prefix}/{name}" if prefix else name, Body=text.encode())
