"""Runs the binary with a standard error the way a careless host agent hands it over,
and checks what reaches standard output (see host_test.sh).

Usage: host_run.py MODE WANT_IFACES LIMIT_S -- COMMAND...
  MODE reader-gone   stderr is a pipe whose read end is closed before the start
       never-read    stderr is a one-page pipe that is kept open and never read
       late-reader   the same pipe, read only from 3 s after the start on
       stdout-gone   stdout (not stderr) is a pipe whose read end is closed
Prints one line "elapsed=S status=N" and fails unless the run ended within LIMIT_S
with exit status 0 and one document listing WANT_IFACES interfaces - or, when stdout's
reader is gone, with exit status 1 (the document did not reach the caller).
"""
import fcntl
import json
import os
import subprocess
import sys
import threading
import time

F_SETPIPE_SZ = 1031


def fail(msg):
    print("host_run:", msg)
    sys.exit(1)


def main():
    mode, want, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    if mode in ("reader-gone", "stdout-gone"):
        os.close(r)
        r = None
    log = bytearray()
    reader = None
    if mode == "late-reader":
        def drain():
            time.sleep(3)
            while True:
                chunk = os.read(r, 65536)
                if not chunk:
                    return
                log.extend(chunk)
        reader = threading.Thread(target=drain, daemon=True)
    start = time.monotonic()
    if mode == "stdout-gone":
        proc = subprocess.Popen(cmd, stdout=w, stderr=subprocess.DEVNULL)
    else:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=w)
    os.close(w)
    if reader:
        reader.start()
    try:
        out, _ = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()  # the process this helper started, by its handle
        proc.wait()
        fail(f"{mode}: still running after {limit} s")
    elapsed = time.monotonic() - start
    print(f"elapsed={elapsed:.1f} status={proc.returncode}")
    if reader:
        reader.join(timeout=10)
    if r is not None and mode != "late-reader":
        os.close(r)
    if mode == "stdout-gone":
        if proc.returncode != 1:
            fail(f"{mode}: exit status {proc.returncode}, want 1")
        return
    if proc.returncode != 0:
        fail(f"{mode}: exit status {proc.returncode}")
    doc = json.loads(out.decode("utf-8"))
    got = len(doc.get("interfaces", []))
    if doc["status"] != "success" or got != want:
        fail(f"{mode}: status {doc['status']}, {got} interfaces, message {doc['message']}")
    if doc["message"] != f"成功探测 {want} 个网络接口":
        fail(f"{mode}: message {doc['message']}")
    if mode == "late-reader":
        text = log.decode("utf-8", "replace")
        lines = [l for l in text.split("\n") if "msg=标准错误无法写入，已丢弃日志行" in l]
        if len(lines) != 1 or " level=ERROR " not in lines[0] or " count=" not in lines[0]:
            fail(f"late-reader: summary lines {lines}")
        dropped = int(lines[0].rsplit("count=", 1)[1])
        if dropped <= 0:
            fail(f"late-reader: count {dropped}")
        for l in text.split("\n")[:-1]:
            if not l.startswith("time=") or l.count(" level=") != 1:
                fail(f"late-reader: a broken line {l[:80]!r}")
        print(f"dropped={dropped} kept_lines={text.count(chr(10))}")


if __name__ == "__main__":
    main()
