#!/usr/bin/python3
"""Checks that includes between the layers of src/ only go downward.

Layers, top to bottom: app (and main.cpp) -> api -> ui -> core -> core/db -> utils. The
platform adapters (platform/<name>) sit beside utils: they may include utils and nothing above,
and only core and the layers above core may include them. Prints each upward include and exits
1 when there is one.
"""
import pathlib
import re
import sys

RANKS = {"utils": 0, "platform": 0, "core/db": 1, "core": 2, "ui": 3, "api": 4, "app": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer(path: str) -> str:
    parts = path.split("/")
    if parts[0] == "main.cpp":
        return "app"
    if parts[0] == "core" and len(parts) > 2 and parts[1] == "db":
        return "core/db"
    return parts[0]


def allowed(src: str, dst: str, src_path: str, dst_path: str) -> bool:
    if src == dst:
        if src == "platform":  # one adapter never includes another
            return src_path.split("/")[1] == dst_path.split("/")[1]
        return True
    if dst == "platform":
        return RANKS[src] >= RANKS["core"]
    if src == "platform":
        return dst == "utils"
    return RANKS[dst] < RANKS[src]


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".") / "src"
    bad = []
    for file in sorted(root.rglob("*")):
        if file.suffix not in (".h", ".cpp"):
            continue
        rel = file.relative_to(root).as_posix()
        src = layer(rel)
        for inc in INCLUDE.findall(file.read_text(encoding="utf-8")):
            if not (root / inc).exists():
                continue  # a third-party header
            dst = layer(inc)
            if src not in RANKS or dst not in RANKS or not allowed(src, dst, rel, inc):
                bad.append(f"{rel} -> {inc}")
    for line in bad:
        print("upward include:", line)
    print(f"{len(bad)} upward includes")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
