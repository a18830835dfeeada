#!/usr/bin/python3
"""Checks that includes and library links between the layers of src/ only go downward.

Layers, top to bottom: app (and main.cpp) -> api -> ui -> core -> core/db -> utils. The
platform adapters (platform/<name>) sit beside utils: they may include utils and nothing above,
and only core and the layers above core may include them.

Every source file under src/ is read whatever its suffix, and every include form counts: quoted
includes resolve against the including file's folder first and then against src/ (the include
path every layer exports), angle includes against src/. A path that climbs out of its folder
("../api/api.h") is resolved before its layer is taken. The library links in CMakeLists.txt must
follow the same order: a lower layer's library never links a higher one.

Prints each upward include or link and exits 1 when there is one.
"""
import os
import pathlib
import re
import sys

RANKS = {"utils": 0, "platform": 0, "core/db": 1, "core": 2, "ui": 3, "api": 4, "app": 5}
SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".h++", ".inl", ".ipp", ".tpp", ".tcc",
                   ".c", ".cc", ".cpp", ".cxx", ".c++"}
# The include directive in either form; a comment between '#' and 'include' is not C++.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
# Each layer's library, as CMakeLists.txt names it, and the program itself.
TARGET_LAYERS = {
    "quorvane_utils": ("utils", "utils"),
    "quorvane_xlsx": ("platform", "platform/xlsx"),
    "quorvane_smtp": ("platform", "platform/smtp"),
    "quorvane_webview": ("platform", "platform/webview"),
    "quorvane_shell": ("platform", "platform/shell"),
    "quorvane_db": ("core/db", "core/db"),
    "quorvane_core": ("core", "core"),
    "quorvane_ui": ("ui", "ui"),
    "quorvane_api": ("api", "api"),
    "quorvane_app": ("app", "app"),
    "quorvane": ("app", "main.cpp"),
}
LINK_CALL = re.compile(r'\b(target_link_libraries|quorvane_link)\s*\(([^)]*)\)', re.S)


def layer(path: str) -> str:
    parts = path.split("/")
    if parts[0] == "main.cpp":
        return "app"
    if parts[0] == "core" and len(parts) > 2 and parts[1] == "db":
        return "core/db"
    if len(parts) == 1:
        return ""  # a file loose in src/ belongs to no layer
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


def resolve(root: pathlib.Path, file: pathlib.Path, form: str, name: str):
    """The include's path relative to src/, or None when it names no file of src/."""
    bases = [file.parent, root] if form == '"' else [root]
    for base in bases:
        candidate = pathlib.Path(os.path.normpath(base / name))
        if candidate.is_file():
            try:
                return candidate.relative_to(root).as_posix()
            except ValueError:
                return None  # a file outside src/: not a layer's
    return None


def include_problems(root: pathlib.Path) -> list:
    bad = []
    for file in sorted(root.rglob("*")):
        if not file.is_file() or file.suffix.lower() not in SOURCE_SUFFIXES:
            continue
        rel = file.relative_to(root).as_posix()
        src = layer(rel)
        text = file.read_text(encoding="utf-8", errors="replace")
        for form, name in INCLUDE.findall(text):
            target = resolve(root, file, form, name.strip())
            if target is None:
                continue  # a system or third-party header
            dst = layer(target)
            if src not in RANKS or dst not in RANKS or not allowed(src, dst, rel, target):
                bad.append(f"upward include: {rel} -> {target}")
    return bad


def link_problems(cmake_file: pathlib.Path) -> list:
    if not cmake_file.is_file():
        return []
    text = re.sub(r'#[^\n]*', '', cmake_file.read_text(encoding="utf-8"))
    bad = []
    for _, args in LINK_CALL.findall(text):
        words = args.split()
        if not words or words[0] not in TARGET_LAYERS:
            continue
        src, src_path = TARGET_LAYERS[words[0]]
        for dep in words[1:]:
            if dep not in TARGET_LAYERS:
                continue  # a scope keyword or a third-party library
            dst, dst_path = TARGET_LAYERS[dep]
            if words[0] == dep or not allowed(src, dst, src_path, dst_path):
                bad.append(f"upward link: {words[0]} -> {dep}")
    return bad


def main() -> int:
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    bad = include_problems((top / "src").resolve()) + link_problems(top / "CMakeLists.txt")
    for line in bad:
        print(line)
    print(f"{len(bad)} upward includes or links")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
