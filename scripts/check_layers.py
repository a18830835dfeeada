#!/usr/bin/python3
"""Checks that includes and library links between the layers of src/ only go downward.

Layers, top to bottom: app (and main.cpp) -> api -> ui -> core -> core/db -> utils. The
platform adapters (platform/<name>) sit beside utils: they may include utils and nothing above,
and only core and the layers above core may include them.

Every source file under src/ is read whatever its suffix, and every include form counts: quoted
includes resolve against the including file's folder first and then against src/ (the include
path every layer exports), angle includes against src/. A path that climbs out of its folder
("../api/api.h") is resolved before its layer is taken. The library links must follow the same
order: a lower layer's library never links a higher one. Every CMakeLists.txt and *.cmake file
of the tree is read (build trees and hidden folders aside), commands in any letter case, and a
layer library named anywhere in a link's arguments counts, inside generator expressions
("$<LINK_ONLY:...>", nested ones too) and quotes as well.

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
# The commands that link a library to a target (CMake command names ignore letter case).
LINK_COMMANDS = {"target_link_libraries", "quorvane_link"}
COMMAND = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)[ \t]*\(')
BRACKET_OPEN = re.compile(r'\[(=*)\[')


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


def bracket_end(text: str, i: int):
    """Where the bracket argument or comment opening at text[i] ("[[", "[=[") ends, or None."""
    opening = BRACKET_OPEN.match(text, i)
    if not opening:
        return None
    close = text.find("]" + opening.group(1) + "]", opening.end())
    return len(text) if close < 0 else close + len(opening.group(1)) + 2


def skip_comment(text: str, i: int) -> int:
    """The position after the comment that starts at text[i] ('#')."""
    end = bracket_end(text, i + 1)
    if end is not None:
        return end
    newline = text.find("\n", i)
    return len(text) if newline < 0 else newline


def arguments(text: str, i: int):
    """The words of the argument list that opens at text[i] ('('), and where it ends. Quoted and
    bracket arguments give their contents; comments give nothing."""
    words, word, depth = [], [], 0

    def flush():
        if word:
            words.append("".join(word))
            word.clear()
    i += 1
    while i < len(text):
        c = text[i]
        if c == "#":
            flush()
            i = skip_comment(text, i)
            continue
        if c == '"':
            end = i + 1
            while end < len(text) and text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            word.append(text[i + 1:end])
            i = end + 1
            continue
        if c == "[" and not word and bracket_end(text, i) is not None:
            end = bracket_end(text, i)
            opening = BRACKET_OPEN.match(text, i)
            word.append(text[opening.end():end - len(opening.group(1)) - 2])
            i = end
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            if depth == 0:
                flush()
                return words, i + 1
            depth -= 1
        if c.isspace() or c in "()":
            flush()
        else:
            word.append(c)
        i += 1
    flush()
    return words, i


def commands(text: str):
    """Each command of a CMake file as (name in lower case, argument words)."""
    i = 0
    while i < len(text):
        c = text[i]
        if c == "#":
            i = skip_comment(text, i)
            continue
        call = COMMAND.match(text, i)
        if call and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            words, i = arguments(text, call.end() - 1)
            yield call.group(1).lower(), words
            continue
        i += 1


def named_libraries(word: str) -> list:
    """The names a link argument holds once generator expressions are unwrapped: every part
    between the expressions' punctuation ("$<", ":", ",", ";", ">")."""
    return [part for part in re.split(r'\$<|[:,;>]', word) if part]


def cmake_files(top: pathlib.Path) -> list:
    found = []
    for folder, subfolders, files in os.walk(top):
        # Build trees (they hold a CMakeCache.txt) and hidden folders are no part of the sources.
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".")
                               and not (pathlib.Path(folder) / d / "CMakeCache.txt").exists())
        for name in sorted(files):
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                found.append(pathlib.Path(folder) / name)
    return found


def link_problems(top: pathlib.Path) -> list:
    bad = []
    for cmake_file in cmake_files(top):
        text = cmake_file.read_text(encoding="utf-8", errors="replace")
        for name, words in commands(text):
            if name not in LINK_COMMANDS or not words or words[0] not in TARGET_LAYERS:
                continue
            src, src_path = TARGET_LAYERS[words[0]]
            for dep in (lib for word in words[1:] for lib in named_libraries(word)):
                if dep not in TARGET_LAYERS:
                    continue  # a scope keyword or a third-party library
                dst, dst_path = TARGET_LAYERS[dep]
                if words[0] == dep or not allowed(src, dst, src_path, dst_path):
                    bad.append(f"upward link: {words[0]} -> {dep} ({cmake_file.relative_to(top).as_posix()})")
    return bad


def main() -> int:
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    bad = include_problems((top / "src").resolve()) + link_problems(top.resolve())
    for line in bad:
        print(line)
    print(f"{len(bad)} upward includes or links")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
