"""Python's csv module as the vendor CSV tests' peer.

write OUT TERMINATOR ENCODING: rows from the JSON list on standard input, each a list of
    cells (None for an empty cell is not used: cells are texts); TERMINATOR is crlf, lf or
    cr; ENCODING a Python codec name (utf-8-sig writes a byte-order mark).
read PATH: the file's records as csv.reader gives them, as JSON on standard output.
"""
import csv
import json
import sys

TERMINATORS = {"crlf": "\r\n", "lf": "\n", "cr": "\r"}


def main():
    if sys.argv[1] == "write":
        rows = json.load(sys.stdin)
        with open(sys.argv[2], "w", newline="", encoding=sys.argv[4]) as f:
            csv.writer(f, lineterminator=TERMINATORS[sys.argv[3]]).writerows(rows)
    else:
        with open(sys.argv[2], newline="", encoding="utf-8") as f:
            json.dump(list(csv.reader(f)), sys.stdout)


main()
