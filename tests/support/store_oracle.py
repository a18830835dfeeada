#!/usr/bin/python3
"""Independent reader of stored values for the store tests.

open DB TABLE ROWID DATA SALT USERKEY PASSWORD MACHINE_ID
    Reads one row with Python's sqlite3 and opens its envelope with the
    `cryptography` package: the password key is PBKDF2-HMAC-SHA256 (100000
    iterations, 32 bytes) of password + machine id under the salt, URL-safe
    Base64; it unwraps the raw 32-byte data key, whose URL-safe Base64 form is
    the Fernet key of the payload. Prints the payload as a JSON string.
dumps JSON_OBJECT
    Prints json.dumps of the object's members (in their order) with the
    default separators and ASCII escapes.
"""
import base64
import json
import sqlite3
import sys

from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

TABLES = {
    "vendors": {"account_number", "account_salt", "account_user_key"},
    "jobs": {"csv_output", "csv_salt", "csv_user_key"},
    "settings": {"value_blob", "salt", "user_encrypted_key"},
}
KEYS = {"vendors": "id", "jobs": "id", "settings": "key"}


def password_key(password, machine_id, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    return base64.urlsafe_b64encode(kdf.derive((password + machine_id).encode("utf-8")))


def open_row(db, table, rowid, data_col, salt_col, key_col, password, machine_id):
    if table not in TABLES or not {data_col, salt_col, key_col} <= TABLES[table]:
        raise SystemExit("unknown table or column")
    con = sqlite3.connect(db)
    row = con.execute(
        f"SELECT {data_col}, {salt_col}, {key_col} FROM {table} WHERE {KEYS[table]} = ?",
        (int(rowid) if KEYS[table] == "id" else rowid,),
    ).fetchone()
    con.close()
    if row is None:
        raise SystemExit("no such row")
    data, salt, user_key = row
    data_key = Fernet(password_key(password, machine_id, salt)).decrypt(user_key)
    payload = Fernet(base64.urlsafe_b64encode(data_key)).decrypt(data)
    print(json.dumps(payload.decode("utf-8")))


def main(argv):
    if len(argv) == 9 and argv[0] == "open":
        open_row(*argv[1:])
    elif len(argv) == 2 and argv[0] == "dumps":
        members = json.loads(argv[1], object_pairs_hook=list)
        print(json.dumps(dict(members)))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
