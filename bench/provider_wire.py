"""What the route benchmarks share: request frames for qor_wyk_provider's
line protocol, reading its answers, and the provider's own CPU time."""
import glob
import json
import os


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def frame(fid, method, params=None):
    payload = {"contractVersion": "0.1", "requestId": fid, "correlationId": "c-" + fid, "method": method}
    if params is not None:
        payload["params"] = params
    return (compact({"frameVersion": "0.1", "frameId": fid, "kind": "request", "payload": payload}) + "\n").encode()


def send(p, data):
    p.stdin.write(data)
    p.stdin.flush()


def read_until(p, needle):
    while True:
        line = p.stdout.readline()
        if not line:
            raise SystemExit("provider output ended")
        if needle in line:
            return line


def response(p, fid):
    return read_until(p, f'"frameId":"{fid}","kind":"response"'.encode())


def cpu_seconds(pid):
    """CPU time of every thread of `pid`, from /proc/<pid>/task/*/schedstat."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9
