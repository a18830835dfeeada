"""Independent check of tokens and envelopes, built on Python's `cryptography` package.

Usage: crypto_oracle.py REQUEST.json
The request is a JSON list of operations; the answer, printed as JSON, is a list of results
in the same order. Bytes travel as hex, tokens as text.
"""

import base64
import hashlib
import json
import os
import struct
import sys

from cryptography.fernet import Fernet, InvalidToken
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def password_key(password, machine_id, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    return base64.urlsafe_b64encode(kdf.derive((password + (machine_id or "")).encode("utf-8")))


def fernet_of(raw_key):
    return Fernet(base64.urlsafe_b64encode(raw_key))


def op_genkey(req):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    with open(req["private"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(req["public"], "wb") as f:
        f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                              serialization.PublicFormat.SubjectPublicKeyInfo))
    return {}


def op_derive(req):
    return {"key": password_key(req["password"], req.get("machine_id"), bytes.fromhex(req["salt"])).decode()}


def op_fernet_encrypt(req):
    f = Fernet(req["key"].encode())
    plain = bytes.fromhex(req["plain"])
    token = f.encrypt_at_time(plain, req["time"]) if "time" in req else f.encrypt(plain)
    return {"token": token.decode()}


def op_fernet_decrypt(req):
    try:
        return {"ok": True, "plain": Fernet(req["key"].encode()).decrypt(req["token"].encode()).hex()}
    except InvalidToken:
        return {"ok": False}


def op_open_envelope(req):
    """Opens a sealed value both ways: through the password copy and the support copy."""
    user = Fernet(password_key(req["password"], req.get("machine_id"), bytes.fromhex(req["user_salt"])))
    data_key = user.decrypt(bytes.fromhex(req["user_encrypted_key"]))
    with open(req["private"], "rb") as f:
        private = serialization.load_pem_private_key(f.read(), password=None)
    escrow_key = private.decrypt(bytes.fromhex(req["support_encrypted_key"]), OAEP)
    data = bytes.fromhex(req["encrypted_data"])
    return {
        "data_key_len": len(data_key),
        "same_data_key": data_key == escrow_key,
        "user_plain": fernet_of(data_key).decrypt(data).hex(),
        "support_plain": fernet_of(escrow_key).decrypt(data).hex(),
    }


def op_seal_envelope(req):
    data_key = os.urandom(32)
    salt = os.urandom(16)
    user = Fernet(password_key(req["password"], req.get("machine_id"), salt))
    with open(req["public"], "rb") as f:
        public = serialization.load_pem_public_key(f.read())
    return {
        "encrypted_data": fernet_of(data_key).encrypt(bytes.fromhex(req["plain"])).hex(),
        "user_encrypted_key": user.encrypt(data_key).hex(),
        "support_encrypted_key": public.encrypt(data_key, OAEP).hex(),
        "user_salt": salt.hex(),
    }


def sign(signing_key, body):
    h = hmac.HMAC(signing_key, hashes.SHA256())
    h.update(body)
    return body + h.finalize()


def raw_cbc(encryption_key, iv, blocks):
    enc = Cipher(algorithms.AES(encryption_key), modes.CBC(iv)).encryptor()
    return enc.update(blocks) + enc.finalize()


def op_damaged(req):
    """Variants of a valid token, each with the verdict of this package's Fernet."""
    key = base64.urlsafe_b64decode(req["key"])
    signing, encryption = key[:16], key[16:]
    token = req["token"]
    data = base64.urlsafe_b64decode(token)
    enc = lambda b: base64.urlsafe_b64encode(b).decode()
    header = data[:25]
    iv = data[9:25]
    variants = []
    for i in range(len(data)):
        flipped = bytearray(data)
        flipped[i] ^= 0x01
        variants.append(("flip byte %d" % i, enc(bytes(flipped))))
    for n in (0, 1, 9, 25, 41, 56, 57, 58, len(data) - 16, len(data) - 1):
        variants.append(("cut to %d bytes" % n, enc(data[:n])))
    # This package ignores what follows the padding, so a character more counts only without it.
    if token.endswith("="):
        variants.append(("padding removed", token.rstrip("=")))
    else:
        variants.append(("one character more", token + "A"))
    variants += [
        ("one character less", token[:-1]),
        ("no Base64", "!" * len(token)),
        ("plain words", "not a token"),
        ("empty", ""),
        ("version 0x81, signed", enc(sign(signing, b"\x81" + data[1:-32]))),
        ("no ciphertext, signed", enc(sign(signing, header))),
        ("15-byte ciphertext, signed", enc(sign(signing, header + data[25:40]))),
        ("padding byte 0, signed", enc(sign(signing, header + raw_cbc(encryption, iv, b"A" * 15 + b"\x00")))),
        ("padding byte 17, signed", enc(sign(signing, header + raw_cbc(encryption, iv, b"A" * 15 + b"\x11")))),
        ("mixed padding, signed", enc(sign(signing, header + raw_cbc(encryption, iv, b"A" * 13 + b"\x01\x03\x03")))),
        ("signed with the other half", enc(sign(encryption, data[:-32]))),
    ]
    out = []
    f = Fernet(req["key"].encode())
    for name, variant in variants:
        try:
            f.decrypt(variant.encode())
            opens = True
        except (InvalidToken, ValueError):
            opens = False
        out.append({"name": name, "token": variant, "python_opens": opens})
    return {"variants": out}


def op_sha256(req):
    return {"hex": hashlib.sha256(req["text"].encode("utf-8")).hexdigest()}


def op_time_of(req):
    data = base64.urlsafe_b64decode(req["token"])
    return {"time": struct.unpack(">Q", data[1:9])[0]}


OPS = {name[3:]: fn for name, fn in globals().items() if name.startswith("op_")}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        requests = json.load(f)
    results = []
    for req in requests:
        try:
            results.append(OPS[req["op"]](req))
        except Exception as e:  # reported to the test, which decides
            results.append({"exception": type(e).__name__ + ": " + str(e)})
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
