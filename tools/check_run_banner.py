#!/usr/bin/env python3
"""run.sh's banner (tools/run-demo.sh) with its ports free and with some held by another program
(this one): it tells what to try on each port that opened, nothing of a port that did not but
the program holding it and the config.ini setting that moves it, and the service answers where
the banner says it does.

Usage: tools/check_run_banner.py <build folder>
"""
import os
import shutil
import socket
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_api_examples import Service  # noqa: E402

# What the banner says of each port, open and held: its name in the banner, what it asks the user
# to try there, and the setting that moves it.
PORTS = {
    "web": ("HTTP", "try: curl 'http://localhost:{port}/api/ReadMsg", "[Ports] webapiPort"),
    "https": ("HTTPS", "HTTPS on {port}: curl --cacert", "[Https] webapiPort"),
    "sio": ("socket.io push", "socket.io push on {port}; open http://localhost:{port}/", "[Ports] socketioPort"),
}
CASES = [set(), {"web"}, {"sio", "https"}]
LAST = "run.sh: data folder "


def banner(service):
    end, text = time.time() + 60, ""
    while time.time() < end:
        text = open(service.logpath, encoding="utf-8", errors="replace").read()
        if LAST in text:
            return [line for line in text.splitlines() if line.startswith("run.sh: ")]
        if service.proc.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError("no banner:\n" + text)


def answers(port):
    try:
        return urllib.request.urlopen(f"http://localhost:{port}/api/Version", timeout=30).status == 200
    except OSError:
        return False


def check(build, held, root, problems):
    name = "held " + (", ".join(sorted(held)) or "nothing")
    holds = []
    try:
        service = Service(build, "usb", os.path.join(root, "_".join(sorted(held)) or "free"),
                          before_start=lambda ports: holds.extend(hold(ports[k]) for k in held))
        try:
            service.wait_ready()
            lines = banner(service)
            text = "\n".join(lines)
            me = f"{open('/proc/self/comm').read().strip()} (pid {os.getpid()})"
            for key, (what, tried, setting) in PORTS.items():
                port = service.ports[key]
                tried = tried.format(port=port)
                said = [line for line in lines if str(port) in line]
                if key in held:
                    want = f"run.sh: {what} did not open: port {port} is held by {me}; "
                    if not any(line.startswith(want) and setting in line and "config.ini" in line for line in said):
                        problems.append(f"{name}: no line naming {me} and {setting} for {what}:\n{text}")
                    if any(tried in line for line in said):
                        problems.append(f"{name}: the banner still sends the user to {what} on {port}:\n{text}")
                elif not any(tried in line for line in said):
                    problems.append(f"{name}: the banner does not say \"{tried}\":\n{text}")
            if "web" in held and f"answer on https://localhost:{service.ports['https']}/" not in text:
                problems.append(f"{name}: the banner names no HTTPS address for the API:\n{text}")
            if "web" not in held and not answers(service.ports["web"]):
                problems.append(f"{name}: the banner names HTTP on {service.ports['web']}, where nothing answers")
        finally:
            service.stop()
    finally:
        for s in holds:
            s.close()


def hold(port):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


def main():
    build = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="qor_banner_")
    problems = []
    try:
        for held in CASES:
            check(build, held, root, problems)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if problems:
        print("\n\n".join(problems))
        return 1
    print(f"the banner as the ports came, in {len(CASES)} cases")
    return 0


if __name__ == "__main__":
    sys.exit(main())
