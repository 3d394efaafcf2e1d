#!/usr/bin/env python3
"""Runs the shell examples of README.md and docs/API.md against run.sh's setup and checks that
every route answers with success.

The setup is tools/run-demo.sh on the given build folder, once with the standard reader
(QORSIM_READER=usb) and once with the maker's reader (QORSIM_READER=hid), each in a demo folder
of its own and on free ports. Every ```sh block runs in bash from the checkout as written, with
curl wrapped: the documented addresses and the demo folder are turned into this run's, and every
reply is noted. A reply from a route that the setup's reader serves must be a success, and every
route of the reference must have had a successful reply.

Usage: tools/check_api_examples.py <build folder>
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.request

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = ["README.md", "docs/API.md"]

# Routes the reader of a setup does not serve: their replies there are not judged.
NOT_SERVED = {
    "usb": {"M1Reset", "M1AuthenKey", "M1ReadBlock", "M1WriteBlock", "M1Halt", "Beep", "playSound"},
    "hid": {"GetSAMStatus"},
}
READER_PORT = {"usb": 1001, "hid": 9999}
NOTICE = "此接口已弃用，请使用/api/ReadMsg?cardImg=1来获取图像"


def success(route, rec):
    """Whether a reply record is the route's success."""
    retcode = rec.get("retcode")
    if route == "ReadMsg":
        return rec.get("code") == "0"
    if route == "GetImage":
        return retcode == NOTICE  # a retired route: its notice is all it answers
    if route == "SetPort":
        return retcode == "0x00"
    if route == "GetSAMStatus":
        return retcode == "0x90"
    if route in ("InitFP", "GetFPData"):
        return retcode == "1"
    if route == "GetFPMatch":
        return retcode == "1" and rec.get("retmsg") == "核验成功"
    return retcode == "0"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sh_blocks():
    for doc in DOCS:
        text = open(os.path.join(SRC, doc), encoding="utf-8").read()
        for i, block in enumerate(re.findall(r"^ *```sh\n(.*?)^ *```", text, re.S | re.M)):
            yield f"{doc} block {i + 1}", textwrap.dedent(block)


# The curl every example calls: addresses and the demo folder of this run, each reply noted.
PRELUDE = r'''
set -o pipefail
curl() {
  local args=() a route reply
  for a in "$@"; do
    a=${a//localhost:8989/localhost:$QX_WEB}
    a=${a//localhost:9199/localhost:$QX_HTTPS}
    a=${a//localhost:5000/localhost:$QX_SIO}
    a=${a//build\/release\/demo/$QX_DEMO}
    args+=("$a")
  done
  route=$(printf '%s\n' "${args[@]}" | grep -o '/api/[A-Za-z0-9]*' | head -n 1)
  reply=$(command curl -sS --max-time 90 "${args[@]}") || { echo "curl failed: $*" >&2; return 1; }
  printf '%s\t%s\n' "${route#/api/}" "$reply" >>"$QX_LOG"
  printf '%s\n' "$reply"
}
'''


def record_of(body):
    m = re.match(r"^[A-Za-z_$][\w$.]*\((.*)\);$", body, re.S)
    return json.loads(m.group(1) if m else body)


class Service:
    def __init__(self, build, reader, root):
        self.reader = reader
        self.demo = os.path.join(root, reader)
        self.ports = {"web": free_port(), "https": free_port(), "sio": free_port()}
        data = os.path.join(self.demo, "appdata", "Qoravint")
        os.makedirs(data)
        with open(os.path.join(data, "config.ini"), "w") as f:
            f.write(f"[Ports]\nwebapiPort: {self.ports['web']}\nsocketioPort: {self.ports['sio']}\n"
                    f"[Https]\nwebapiPort: {self.ports['https']}\n[Access]\nLocalhostOnly: true\nenableQuit: true\n")
        env = dict(os.environ, QORSIM_READER=reader, QOR_DEMO_DIR=self.demo)
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        self.logpath = os.path.join(root, reader + ".log")
        self.log = open(self.logpath, "w")
        self.proc = subprocess.Popen([os.path.join(SRC, "tools", "run-demo.sh"), build], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def wait_ready(self):
        want = ["Socket IO Serving at localhost:", f"读卡器连接成功，端口:{READER_PORT[self.reader]}"]
        end, text = time.time() + 60, ""
        while time.time() < end:
            text = open(self.logpath, encoding="utf-8", errors="replace").read()
            if all(w in text for w in want):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        raise RuntimeError(f"{self.reader}: the service did not start:\n{text}")

    def set_port(self):
        url = f"http://localhost:{self.ports['web']}/api/SetPort?port={READER_PORT[self.reader]}"
        urllib.request.urlopen(url, timeout=30).read()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def main():
    build = os.path.abspath(sys.argv[1])
    api = open(os.path.join(SRC, "docs", "API.md"), encoding="utf-8").read()
    routes = set(re.findall(r"^### /api/([A-Za-z0-9]+)$", api, re.M))
    blocks = list(sh_blocks())
    root = tempfile.mkdtemp(prefix="qor_examples_")
    problems, succeeded = [], set()
    try:
        for reader in ("usb", "hid"):
            service = Service(build, reader, root)
            try:
                service.wait_ready()
                for name, block in blocks:
                    log = os.path.join(root, "replies.tsv")
                    open(log, "w").close()
                    env = dict(os.environ, QX_WEB=str(service.ports["web"]), QX_HTTPS=str(service.ports["https"]),
                               QX_SIO=str(service.ports["sio"]), QX_DEMO=service.demo, QX_LOG=log)
                    run = subprocess.run(["bash", "-c", PRELUDE + block], cwd=SRC, env=env, capture_output=True,
                                         text=True, timeout=300)
                    if run.returncode != 0:
                        problems.append(f"{reader}: {name} failed ({run.returncode}): {run.stderr.strip()}")
                    for line in open(log, encoding="utf-8").read().splitlines():
                        route, _, body = line.partition("\t")
                        try:
                            rec = record_of(body)
                        except ValueError:
                            problems.append(f"{reader}: {name}: /api/{route} answered no record: {body[:200]}")
                            continue
                        if route in NOT_SERVED[reader]:
                            continue
                        if success(route, rec):
                            succeeded.add(route)
                        else:
                            problems.append(f"{reader}: {name}: /api/{route}: {body[:300]}")
                    service.set_port()  # an example may have moved the port
            finally:
                service.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for route in sorted(routes - succeeded):
        problems.append(f"/api/{route}: no documented example got a success reply")
    if problems:
        print("\n".join(problems))
        return 1
    print(f"{len(blocks)} example blocks, every route answered with success: {', '.join(sorted(succeeded))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
