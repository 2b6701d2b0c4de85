#!/usr/bin/env python3
"""Soak figures of the host program's memory under hostile or careless clients.

Starts the kaven host program on a free port with a scratch data directory and
resources, runs each scenario against it and prints the process's resident
memory before, its peak during (VmHWM, reset before each scenario) and what
stays after. Standalone: not a test, it takes a minute or two.

    bench/soak/wire.py --kaven build/kaven [--only NAME ...]
"""

import argparse
import os
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

MB = 1024 * 1024


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # "5" resets the peak resident size (VmHWM) to the current one.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_status(sock, timeout=30):
    """Status code of the reply on `sock` (0 when none came)."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            part = sock.recv(4096)
            if not part:
                break
            data += part
    except OSError:
        pass
    try:
        return int(data.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def request(port, method, path, body=b"", content_type="application/json", timeout=120):
    s = connect(port)
    try:
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        s.sendall(head)
        sent = 0
        view = memoryview(body)
        try:
            while sent < len(body):
                sent += s.send(view[sent:sent + MB])
        except OSError:
            pass  # refused early: the status tells
        return read_status(s, timeout)
    finally:
        s.close()


# ---------------------------------------------------------------- scenarios

def trailer_512mb(port, _):
    """One chunked POST whose trailer is 512 MB of header lines."""
    s = connect(port)
    s.sendall(b"POST /kv/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n")
    line = b"X-Pad: " + b"a" * 1000 + b"\r\n"
    block = line * 1024  # about 1 MB
    sent = 0
    try:
        while sent < 512 * MB:
            s.sendall(block)
            sent += len(block)
        s.sendall(b"\r\n")
    except OSError:
        pass
    code = read_status(s)
    s.close()
    return f"status {code}, {sent // MB} MB of trailer sent before the server closed"


def json_values_at_cap(port, _):
    """POST /kv/v1/jobs: 32 MiB of JSON, a million values padded with spaces."""
    values = b"[" + b",".join([b"0"] * 999_999) + b"]"
    body = values[:-1] + b" " * (32 * MB - len(values)) + b"]"
    return f"status {request(port, 'POST', '/kv/v1/jobs', body)}"


def json_string_at_cap(port, _):
    """POST /kv/v1/jobs: 32 MiB of JSON, one long string."""
    body = b'{"Type":"' + b"a" * (32 * MB - 11) + b'"}'
    return f"status {request(port, 'POST', '/kv/v1/jobs', body)}"


def json_over_values(port, _):
    """POST /kv/v1/log: 20 MB of [0,0,...] (ten million values)."""
    body = b"[" + b",".join([b"0"] * (10 * 1000 * 1000)) + b"]"
    return f"status {request(port, 'POST', '/kv/v1/log', body)}"


def downloads(port, path, count=8):
    results = []

    def one():
        s = connect(port)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        total = 0
        while True:
            part = s.recv(1 << 20)
            if not part:
                break
            total += len(part)
        s.close()
        results.append(total)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return f"{count} downloads, {min(results) // MB}..{max(results) // MB} MB each"


def downloads_directory(port, _):
    """8 parallel GETs of a 200 MB file of the resource directory."""
    return downloads(port, "/big.bin")


def downloads_archive(port, _):
    """8 parallel GETs of a 200 MB entry of the resource archive."""
    return downloads(port, "/packed.bin")


def idle_connections(port, _):
    """10,000 connections that send nothing."""
    sockets = []
    for _ in range(10000):
        try:
            sockets.append(socket.create_connection(("127.0.0.1", port)))
        except OSError:
            break
    time.sleep(2)
    # The server answers the ones beyond its cap and closes them.
    refused = 0
    for s in sockets:
        s.setblocking(False)
        try:
            if s.recv(64).startswith(b"HTTP/1.1 503"):
                refused += 1
        except OSError:
            pass
    served = request(port, "GET", "/kv/v1/jobs", timeout=10)
    for s in sockets:
        s.close()
    return f"{len(sockets)} opened, {refused} answered 503, a new request meanwhile got {served}"


SCENARIOS = [trailer_512mb, json_values_at_cap, json_string_at_cap, json_over_values, downloads_directory,
             downloads_archive, idle_connections]


def prepare_resources(root):
    os.makedirs(root, exist_ok=True)
    big = os.path.join(root, "big.bin")
    with open(big, "wb") as f:
        f.truncate(200 * MB)
    with tarfile.open(os.path.join(root, "resources.dat"), "w") as tar:
        tar.add(big, arcname="packed.bin")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kaven", default="build/kaven")
    parser.add_argument("--only", nargs="*", help="scenario names to run")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kaven-soak-") as scratch:
        resources = os.path.join(scratch, "resources")
        prepare_resources(resources)
        proc = subprocess.Popen([args.kaven, "--port", "0", "--data-dir", os.path.join(scratch, "data"),
                                 "--resources", resources], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        try:
            line = proc.stdout.readline()
            port = int(line.rsplit(":", 1)[1])
            time.sleep(0.5)
            print(f"{'scenario':22} {'before':>8} {'peak':>8} {'after':>8}  (MB resident)  result")
            for scenario in SCENARIOS:
                if args.only and scenario.__name__ not in args.only:
                    continue
                before = status_kb(proc.pid, "VmRSS")
                reset_peak(proc.pid)
                result = scenario(port, proc.pid)
                time.sleep(2)
                peak = status_kb(proc.pid, "VmHWM")
                after = status_kb(proc.pid, "VmRSS")
                print(f"{scenario.__name__:22} {before / 1024:8.0f} {peak / 1024:8.0f} {after / 1024:8.0f}  "
                      f"{result}", flush=True)
        finally:
            proc.terminate()
            proc.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
