"""Runs the program on the current X display the way a user would: starts it, waits for its
window, optionally waits for a text in its output, takes a screenshot, closes the window
with the window manager's close message and reports what happened as one JSON object.

  program_driver.py --xtool PATH [--wait-stdout TEXT] [--wait-stderr TEXT]
                    [--screenshot FILE [--painted X,Y,#RRGGBB]] [--timeout S] -- PROGRAM ARGS...

With --painted the screenshot is taken again until the pixel at X,Y has that colour (the
page's own paint, not the bare window's) or the time is up; "painted" tells which.
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import shutil
import tempfile
import time


def load_xtool(path):
    spec = importlib.util.spec_from_file_location("webview_xtool", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def read(path):
    with open(path, "rb") as handle:
        return handle.read().decode("utf-8", "replace")


def wait_for_text(paths_and_texts, deadline, proc):
    while time.monotonic() < deadline and proc.poll() is None:
        if all(text in read(path) for path, text in paths_and_texts):
            return True
        time.sleep(0.05)
    return all(text in read(path) for path, text in paths_and_texts)


def pixel(image, x, y):
    """The colour of one pixel as ImageMagick names it ("#42A5F5"), or None."""
    out = subprocess.run(["convert", image, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
    hash_at = out.rfind("#")
    return out[hash_at:hash_at + 7] if hash_at >= 0 else None


def take_screenshot(path, painted, deadline, proc):
    """Takes the screenshot; with `painted` (x, y, colour) again until that pixel shows.
    Answers (taken, painted)."""
    while True:
        shot = subprocess.run(["import", "-window", "root", path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        if shot.returncode != 0:
            return False, False
        if painted is None:
            return True, None
        x, y, colour = painted
        if pixel(path, x, y) == colour.upper():
            return True, True
        if time.monotonic() >= deadline or proc.poll() is not None:
            return True, False
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--xtool", required=True)
    parser.add_argument("--wait-stdout")
    parser.add_argument("--wait-stderr")
    parser.add_argument("--screenshot")
    parser.add_argument("--painted")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    program = args.program[1:] if args.program and args.program[0] == "--" else args.program
    xtool = load_xtool(args.xtool)

    workdir = tempfile.mkdtemp(prefix="quorvane-driver-")
    out_path, err_path = os.path.join(workdir, "stdout"), os.path.join(workdir, "stderr")
    report = {"window": None, "waited": None, "screenshot": False, "painted": None, "closed": 0,
              "timed_out": False}
    painted = None
    if args.painted:
        x, y, colour = args.painted.split(",")
        painted = (int(x), int(y), colour)
    deadline = time.monotonic() + args.timeout
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(program, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        report["window"] = xtool.find_window(proc.pid, args.timeout, alive=lambda: proc.poll() is None)
        if report["window"] is not None:
            waits = [(out_path, args.wait_stdout), (err_path, args.wait_stderr)]
            waits = [(path, text) for path, text in waits if text]
            if waits:
                report["waited"] = wait_for_text(waits, deadline, proc)
            if args.screenshot:
                report["screenshot"], report["painted"] = take_screenshot(args.screenshot, painted, deadline, proc)
            if proc.poll() is None:
                report["closed"] = xtool.close_windows(proc.pid)
        try:
            proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            report["timed_out"] = True
            proc.kill()
            proc.wait()
    report["exit_status"] = proc.returncode
    report["stdout"] = read(out_path)
    report["stderr"] = read(err_path)
    shutil.rmtree(workdir, ignore_errors=True)
    print(json.dumps(report))


if __name__ == "__main__":
    sys.exit(main())
