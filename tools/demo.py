#!/usr/bin/python3
"""The finder at work without any controller: a virtual LAN of network
namespaces with a few simulated controllers, the real program inside it, and
its page in headless Chromium.

  scripts/demo.sh            screenshots of the page, in English and in French
  scripts/demo.sh --serve    keeps running and forwards the page to
                             http://127.0.0.1:47521/ on this machine (Ctrl-C ends it)

Everything (namespaces, simulator, program, browser) is removed on exit or
Ctrl-C. Needs root, a built program and simulator ($TF_BUILD, default
build/), tools/lan on PYTHONPATH and playwright-core in tools/browser
(scripts/demo.sh sees to all of these).
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
import tflib  # noqa: E402

CONTROLLERS = [
    {"instance": "Living Room", "kind": "tavorinex", "host": "living-room",
     "info": {"name": "Living Room", "ver": "2.1.4", "leds": {"count": 144}, "brand": "Tavorinex",
              "product": "Strip Pro"}},
    {"instance": "Kitchen Cabinets", "kind": "tavorinex", "host": "kitchen",
     "info": {"name": "Kitchen Cabinets", "ver": "2.1.4", "leds": {"count": 60}, "brand": "Tavorinex",
              "product": "Under-Cabinet"}},
    {"instance": "Bedroom Ceiling", "kind": "tavorinex", "host": "bedroom", "port": 8080,
     "info": {"name": "Bedroom Ceiling", "ver": "2.0.9", "leds": {"count": 96}, "brand": "Tavorinex",
              "product": "Halo"}},
    {"instance": "wled-porch", "kind": "wled", "host": "wled-porch",
     "info": {"name": "WLED-Porch", "ver": "0.14.4", "leds": {"count": 300}, "brand": "WLED",
              "product": "FOSS"}},
    # Answers no discovery at all: the demo adds it by its address.
    {"instance": "Workshop", "kind": "tavorinex", "host": "workshop", "silent": True,
     "info": {"name": "Workshop Bench", "ver": "2.1.4", "leds": {"count": 120}, "brand": "Tavorinex",
              "product": "Strip Pro"}},
    # This one comes and goes.
    {"instance": "Garden Lights", "kind": "tavorinex", "host": "garden",
     "info": {"name": "Garden Lights", "ver": "2.1.1", "leds": {"count": 240}, "brand": "Tavorinex",
              "product": "Outdoor"}},
]
FLAKY = "5"  # index of the controller that comes and goes
BY_ADDRESS = "Workshop"


def forward(listener):
    """Copies bytes between host connections and the program's port."""

    def pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    while True:
        client, _ = listener.accept()
        try:
            upstream = socket.create_connection(("127.0.0.1", tflib.PORT), timeout=5)
            upstream.settimeout(None)
        except OSError:
            client.close()
            continue
        threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serve", action="store_true", help="keep running and forward the page to this machine")
    parser.add_argument("--out", default=os.path.join(tflib.BUILD, "demo"), help="where screenshots go")
    args = parser.parse_args()
    tflib.require_root()

    listener = None
    if args.serve:
        # Bound before entering any namespace: this socket is the host's own loopback.
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(("127.0.0.1", tflib.PORT))
        except OSError:
            sys.exit(f"demo: 127.0.0.1:{tflib.PORT} is taken on this machine (is the finder running?)")
        listener.listen(64)

    import lan  # noqa: E402 (needs root)

    net = lan.Lan("demo")
    ctl = net.controllers("ctl")
    sim = net.simulator(ctl, CONTROLLERS)
    fnd = net.finder_ns("fnd")
    finder = lan.Finder(fnd)
    quiet = next(c for c in sim.info() if c["instance"] == BY_ADDRESS)
    status, _, _ = finder.request("POST", "/api/addresses", body=quiet["ip"])
    if status != 202:
        sys.exit(f"demo: adding {quiet['ip']} by address failed ({status})")
    print("demo: virtual LAN up, finder started; waiting for the first scan…", flush=True)
    finder.wait(lambda d: d["lastScan"] > 0 and sum(1 for x in d["devices"] if x["version"]) >= 5
                and any(x["id"] == quiet["ip"] for x in d["devices"]), timeout=60)

    stop = threading.Event()

    def come_and_go():
        while not stop.wait(40):
            sim.silence(FLAKY)
            if stop.wait(40):
                break
            sim.resume(FLAKY)

    if not args.serve:
        os.makedirs(args.out, exist_ok=True)
        subprocess.run(["node", os.path.join(HERE, "browser", "demo-shots.mjs"), fnd.name, args.out], check=True,
                       env={**os.environ, "TF_BUILD": tflib.BUILD, "TF_SOURCE": SOURCE})
        for name in sorted(os.listdir(args.out)):
            print(os.path.join(os.path.abspath(args.out), name))
        return

    threading.Thread(target=come_and_go, daemon=True).start()
    threading.Thread(target=forward, args=(listener,), daemon=True).start()
    print(f"demo: open http://127.0.0.1:{tflib.PORT}/ in your browser; Ctrl-C ends the demo", flush=True)
    try:
        while True:
            # Keeps the program alive while nobody has the page open.
            finder.devices()
            time.sleep(5)
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()


if __name__ == "__main__":
    main()
