#!/usr/bin/env python3
"""Runs the shell examples of README.md and docs/API.md against run.sh's setup and checks every reply
against the text quoted beside it.

The setup is tools/run-demo.sh on the given build folder, once with the standard reader
(QORSIM_READER=usb) and once with the maker's reader (QORSIM_READER=hid), each in a demo folder
of its own and on free ports. Every ```sh block says in the paragraph before it which reader it
needs ("either stand-in reader", "plain `./run.sh`" for the standard one, "QORSIM_READER=hid
./run.sh" for the maker's; the first named counts) and runs in bash from the checkout as written
under that reader, with curl wrapped: the documented addresses and the demo folder are turned into
this run's, and every reply is noted. The ```json (or plain) blocks after it quote its replies, one
a line, under its reader or under the one their own paragraph names; a value ending in "..." stands
for any text that begins so. Under a reader it needs, each reply of an example must be the route's
success or a reply quoted for it; the quoted replies must have come, in their order; and every
route of the reference must have had a successful reply. curl piped into another command must be
silent (-s), or its progress meter is printed.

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


READERS = ("usb", "hid")
# What a paragraph says to name the reader its block needs.
READER_WORDS = {"either stand-in reader": {"usb", "hid"}, "plain `./run.sh`": {"usb"},
                "QORSIM_READER=hid ./run.sh": {"hid"}}
FENCE = re.compile(r"^( *)```(\w*)[^\n]*\n(.*?)^\1```[ \t]*$", re.S | re.M)


def readers_named(paragraph):
    """The readers that a paragraph names first, or None."""
    found = [(paragraph.find(w), r) for w, r in READER_WORDS.items() if w in paragraph]
    return min(found, key=lambda f: f[0])[1] if found else None


class Example:
    """One ```sh block: where it stands, the readers it needs, and the replies quoted after it as
    (readers, line) in their order."""

    def __init__(self, name, script, readers):
        self.name, self.script, self.readers, self.quoted = name, script, readers, []

    def quoted_for(self, reader):
        return [line for readers, line in self.quoted if reader in readers]


def examples(problems):
    for doc in DOCS:
        text = open(os.path.join(SRC, doc), encoding="utf-8").read()
        current, at, count = None, 0, 0
        for m in FENCE.finditer(text):
            lead = text[at:m.start()]
            at = m.end()
            if re.search(r"^#", lead, re.M):
                current = None  # a heading ends the replies of the example before it
            paragraphs = [p for p in re.split(r"\n\s*\n", lead) if p.strip()]
            named = readers_named(paragraphs[-1]) if paragraphs else None
            lang, body = m.group(2), textwrap.dedent(m.group(3))
            line = text.count("\n", 0, m.start()) + 1
            if lang == "sh":
                count += 1
                name = f"{doc}:{line} (block {count})"
                if named is None:
                    problems.append(f"{name}: the paragraph before it names no reader it needs")
                    named = set()
                current = Example(name, body, named)
                yield current
            elif lang in ("json", "") and current is not None:
                readers = named or current.readers
                current.quoted += [(readers, l) for l in body.splitlines() if l.strip()]
            else:
                current = None


def unsilent_curls(script):
    """curl calls whose output goes into a pipe without -s."""
    for m in re.finditer(r"\bcurl\b([^|\n]*)\|(?!\|)", script):
        if not re.search(r"(^|\s)(-[A-Za-z]*s[A-Za-z]*|--silent)(\s|$)", m.group(1)):
            yield m.group(0)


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
    """A reply's callback (empty for JSON) and its record as (key, value) pairs in their order."""
    m = re.match(r"^([A-Za-z_$][\w$.]*)\((.*)\);$", body, re.S)
    callback, text = (m.group(1), m.group(2)) if m else ("", body)
    return callback, json.loads(text, object_pairs_hook=list)


def same(quoted, reply):
    """Whether a reply is the one quoted: the same callback and keys in the same order, each value
    equal or, where the quote ends in "...", beginning with what comes before."""
    (qcb, qrec), (cb, rec) = quoted, reply
    if qcb != cb or [k for k, _ in qrec] != [k for k, _ in rec]:
        return False
    return all(v == w or (v.endswith("...") and w.startswith(v[:-3])) for (_, v), (_, w) in zip(qrec, rec))


class Service:
    def __init__(self, build, reader, root, before_start=None):
        self.reader = reader
        self.demo = os.path.join(root, reader)
        self.ports = {"web": free_port(), "https": free_port(), "sio": free_port()}
        if before_start:
            before_start(self.ports)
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


def run_example(ex, reader, service, root, problems, succeeded):
    log = os.path.join(root, "replies.tsv")
    open(log, "w").close()
    env = dict(os.environ, QX_WEB=str(service.ports["web"]), QX_HTTPS=str(service.ports["https"]),
               QX_SIO=str(service.ports["sio"]), QX_DEMO=service.demo, QX_LOG=log)
    run = subprocess.run(["bash", "-c", PRELUDE + ex.script], cwd=SRC, env=env, capture_output=True,
                         text=True, timeout=300)
    needed = reader in ex.readers
    if needed and run.returncode != 0:
        problems.append(f"{reader}: {ex.name} failed ({run.returncode}): {run.stderr.strip()}")
    replies = []
    for line in open(log, encoding="utf-8").read().splitlines():
        route, _, body = line.partition("\t")
        try:
            replies.append((route, body, record_of(body)))
        except ValueError:
            problems.append(f"{reader}: {ex.name}: /api/{route} answered no record: {body[:200]}")
    # The quoted replies in their order, each the next reply that is the same.
    quoted = [(q, record_of(q)) for q in ex.quoted_for(reader)]
    matched, i = set(), 0
    for n, (route, body, rec) in enumerate(replies):
        if i < len(quoted) and same(quoted[i][1], rec):
            matched.add(n)
            i += 1
    for q, _ in quoted[i:]:
        problems.append(f"{reader}: {ex.name}: quoted, but not answered (in this order): {q[:300]}")
    if not needed:
        return
    for n, (route, body, (_, rec)) in enumerate(replies):
        if success(route, dict(rec)):
            succeeded.add(route)
        elif n not in matched:
            problems.append(f"{reader}: {ex.name}: /api/{route}: neither success nor quoted: {body[:300]}")


def main():
    build = os.path.abspath(sys.argv[1])
    api = open(os.path.join(SRC, "docs", "API.md"), encoding="utf-8").read()
    routes = set(re.findall(r"^### /api/([A-Za-z0-9]+)$", api, re.M))
    problems, succeeded = [], set()
    exs = list(examples(problems))
    for ex in exs:
        for call in unsilent_curls(ex.script):
            problems.append(f"{ex.name}: curl piped on without -s prints its progress meter: {call}")
    root = tempfile.mkdtemp(prefix="qor_examples_")
    try:
        for reader in READERS:
            service = Service(build, reader, root)
            try:
                service.wait_ready()
                for ex in exs:
                    if reader in ex.readers or ex.quoted_for(reader):
                        run_example(ex, reader, service, root, problems, succeeded)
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
    quotes = sum(len(ex.quoted) for ex in exs)
    print(f"{len(exs)} example blocks and {quotes} quoted replies as documented; every route answered with success: "
          f"{', '.join(sorted(succeeded))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
