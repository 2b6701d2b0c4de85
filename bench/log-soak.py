#!/usr/bin/env python3
"""Soak of the host's request log: many logged GETs with large queries.

Starts the host program on a free loopback port with a fresh data directory,
sends GET /kv/v1/echo (a route that logs every request) with a large query
over a few keep-alive connections, and reports the program's resident memory
(at the start, at its peak, after the run) and the size of its log files.

    bench/log-soak.py [--kaven build/kaven] [--requests 10000] [--query-bytes 61440]
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


def resident_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


def directory_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            total += os.path.getsize(os.path.join(root, name))
    return total


def send_requests(port, target, count, failures):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for _ in range(count):
        connection.request("GET", target)
        reply = connection.getresponse()
        reply.read()
        if reply.status != 200:
            failures.append(reply.status)
    connection.close()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kaven", default=os.path.join(here, "..", "build", "kaven"))
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--query-bytes", type=int, default=60 * 1024)
    parser.add_argument("--connections", type=int, default=4)
    args = parser.parse_args()

    data = tempfile.mkdtemp(prefix="kaven-log-soak-")
    resources = os.path.join(data, "resources")
    os.makedirs(resources)
    program = subprocess.Popen(
        [args.kaven, "--port", "0", "--data-dir", os.path.join(data, "data"), "--resources", resources],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        match = re.search(r"127\.0\.0\.1:(\d+)", program.stdout.readline())
        if not match:
            sys.exit("log-soak: the host program did not report its port")
        port = int(match.group(1))
        target = "/kv/v1/echo?q=" + "x" * max(0, args.query_bytes - 2)

        failures = []
        send_requests(port, "/kv/v1/echo", 20, failures)  # warm-up
        start = resident_kib(program.pid)

        peak = start
        running = True

        def sample():
            nonlocal peak
            while running:
                peak = max(peak, resident_kib(program.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        began = time.monotonic()
        share, rest = divmod(args.requests, args.connections)
        workers = [threading.Thread(target=send_requests,
                                    args=(port, target, share + (1 if i < rest else 0), failures))
                   for i in range(args.connections)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        elapsed = time.monotonic() - began
        time.sleep(2)  # a flush period and then some
        running = False
        sampler.join()
        end = resident_kib(program.pid)
        peak = max(peak, resident_kib(program.pid, "VmHWM"))
        logs = os.path.join(data, "data", "logs")
        log_bytes = directory_bytes(logs)
        log_files = sorted(os.listdir(logs))

        mib = 1024.0
        print(f"requests        {args.requests} x GET with a {args.query_bytes}-byte query "
              f"over {args.connections} connections in {elapsed:.1f} s, {len(failures)} not 200")
        print(f"resident start  {start / mib:8.1f} MiB")
        print(f"resident peak   {peak / mib:8.1f} MiB  (+{(peak - start) / mib:.1f})")
        print(f"resident end    {end / mib:8.1f} MiB  (+{(end - start) / mib:.1f})")
        print(f"log files       {log_bytes / 1048576.0:8.1f} MiB in {len(log_files)}: {' '.join(log_files)}")
        return 1 if failures else 0
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
