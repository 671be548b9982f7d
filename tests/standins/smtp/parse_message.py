#!/usr/bin/python3
"""Reads one e-mail message (a file) with Python's email package and prints
what a mail program would show: decoded headers, and each leaf part with its
type, file name and content (text as text, other bytes as SHA-256 and size)."""
import email
import email.policy
import hashlib
import json
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
out = {"headers": {k: str(v) for k, v in msg.items()}, "header_names": list(msg.keys()),
       "content_type": msg.get_content_type(), "defects": [str(d) for d in msg.defects], "parts": []}
for part in msg.walk():
    if part.is_multipart():
        out["parts"].append({"container": part.get_content_type()})
        continue
    entry = {"type": part.get_content_type(), "filename": part.get_filename(),
             "disposition": part.get_content_disposition(), "defects": [str(d) for d in part.defects]}
    if part.get_content_maintype() == "text":
        entry["text"] = part.get_content()
    else:
        data = part.get_content()
        entry["sha256"] = hashlib.sha256(data).hexdigest()
        entry["size"] = len(data)
    out["parts"].append(entry)
json.dump(out, sys.stdout, ensure_ascii=False)
