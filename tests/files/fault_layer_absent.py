#!/usr/bin/env python3
"""The optimised layer holds no file-fault layer: neither the name of its setting nor its SQLite
VFS, so no environment can switch a production run into it.

usage: fault_layer_absent.py LAYER"""
import sys

with open(sys.argv[1], "rb") as f:
    layer = f.read()
found = [name for name in (b"QEL_FILE_FAULT", b"qelfault") if name in layer]
if found:
    sys.exit("the optimised layer holds the file-fault layer: " + ", ".join(n.decode() for n in found))
print("absent")
