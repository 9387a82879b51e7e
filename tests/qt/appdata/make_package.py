#!/usr/bin/env python3
"""Writes a zip archive for the package tests with Python's own zipfile module.

usage: make_package.py OUT.zip MEMBERS.json
MEMBERS.json: a list of {"name": ..., "data": text, "mode": octal text (optional, a Unix
mode: "120777" makes a symbolic link), "stored": bool (optional)}. Names go in unchanged,
so a test can plant "../x" or "/etc/x".
"""
import json
import sys
import zipfile

out, members = sys.argv[1], json.load(open(sys.argv[2]))
with zipfile.ZipFile(out, "w") as archive:
    for member in members:
        info = zipfile.ZipInfo(member["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_STORED if member.get("stored") else zipfile.ZIP_DEFLATED
        info.create_system = 3
        mode = int(member.get("mode", "100644"), 8)
        info.external_attr = mode << 16
        archive.writestr(info, member.get("data", "").encode())
