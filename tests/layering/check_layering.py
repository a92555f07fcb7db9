#!/usr/bin/env python3
"""Checks the layering of the sources and of the built deliverables.

Sources: an include never crosses from one deliverable folder into another, nor from a library
folder (common, archive, pkgio, webio, msgformat) or the host layer into a deliverable folder; the host
layer includes only its own folder and common/.

Deliverables: each module's CARRIES list names only its own folder and libraries, and its
shared object holds no object of another deliverable folder's library: a symbol defined in the
module that a deliverable folder's static library defines (strong, global) must come from the
module's own folder.

Vocabularies: a URL is split at "://" only by the one URL type (common/url.h); the queue URL
grammar (msgformat/queue_url.cpp) checks the separator of its own schemes.

Usage: check_layering.py --source DIR [--module NAME=SO ...] [--lib AREA=ARCHIVE ...]
"""
import argparse
import os
import re
import subprocess
import sys

DELIVERABLE_FOLDERS = {"zipput", "zipget", "getcalls", "davput", "davget", "siteput", "siteget", "msgput",
                       "msgget", "rvbind"}
LIBRARY_FOLDERS = {"common", "archive", "pkgio", "webio", "msgformat"}
HOST_FOLDER = "host"

# Crossings allowed while a move is under way, (from folder, to folder): none.
WEB_ALLOWANCE = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]+)"', re.M)
DELIVERABLE = re.compile(r"qel_deliverable\(\s*(\w+)\s+FOLDER\s+(\w+)\s+CARRIES\s+([^)]*)\)")


def include_faults(source, allowance=WEB_ALLOWANCE):
    """Every include that crosses a boundary, as 'file: include' texts."""
    faults = []
    for top in sorted(DELIVERABLE_FOLDERS | LIBRARY_FOLDERS | {HOST_FOLDER}):
        root = os.path.join(source, top)
        if not os.path.isdir(root):
            continue
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".def", ".inc")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for target, rest in INCLUDE.findall(text):
                    if not allowed_include(top, target, allowance):
                        faults.append(f"{os.path.relpath(path, source)}: {target}/{rest}")
    return faults


URL_SPLIT = re.compile(r'(find|rfind|search|memcmp|strstr|strncmp|FindText)\s*\([^;]*"://"|"://"\s*,\s*3\b')
LINE_COMMENT = re.compile(r"(?<!:)//.*")   # the "//" of "://" starts none
URL_SPLIT_OWNERS = {"common/url.h", "msgformat/queue_url.cpp"}


def url_split_faults(source):
    """Every split at "://" outside the URL type, as 'file:line: split' texts."""
    faults = []
    for top in sorted(DELIVERABLE_FOLDERS | LIBRARY_FOLDERS | {HOST_FOLDER}):
        root = os.path.join(source, top)
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, source)
                if not name.endswith((".h", ".cpp", ".inc")) or rel in URL_SPLIT_OWNERS:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if URL_SPLIT.search(LINE_COMMENT.sub("", line)):
                            faults.append(f"{rel}:{number}: a URL split by hand (use PubUrl, common/url.h)")
    return faults


def allowed_include(origin, target, allowance):
    if origin == HOST_FOLDER:
        return target in (HOST_FOLDER, "common")
    if target not in DELIVERABLE_FOLDERS:
        return True
    if origin in LIBRARY_FOLDERS:
        return False
    return target == origin or (origin, target) in allowance


def deliverables(source):
    """module -> (folder, [carried areas]) from cmake/deliverables.cmake."""
    with open(os.path.join(source, "cmake", "deliverables.cmake"), encoding="utf-8") as f:
        text = f.read()
    return {m: (folder, carries.split()) for m, folder, carries in DELIVERABLE.findall(text)}


def carries_faults(table, allowance=WEB_ALLOWANCE):
    faults = []
    for module, (folder, carries) in sorted(table.items()):
        for area in carries:
            if area in LIBRARY_FOLDERS or area == folder or (folder, area) in allowance:
                continue
            faults.append(f"{module} carries {area}")
    return faults


def nm_symbols(path, *flags):
    out = subprocess.run(["nm", "--defined-only", *flags, path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            yield parts[-2], parts[-1]


def symbol_owners(libs):
    """symbol -> deliverable folder whose static library defines it (strong and global)."""
    owners = {}
    for area, archive in libs.items():
        if area not in DELIVERABLE_FOLDERS:
            continue
        for kind, symbol in nm_symbols(archive):
            if kind in "TDBR":
                owners.setdefault(symbol, area)
    return owners


def object_faults(table, modules, libs, allowance=WEB_ALLOWANCE):
    owners = symbol_owners(libs)
    faults = []
    for module, so in sorted(modules.items()):
        folder = table[module][0]
        foreign = {}
        for _, symbol in nm_symbols(so):
            area = owners.get(symbol)
            if area and area != folder and (folder, area) not in allowance:
                foreign.setdefault(area, []).append(symbol)
        for area, symbols in sorted(foreign.items()):
            faults.append(f"lib{module}.so holds {len(symbols)} symbols of {area}/, e.g. {sorted(symbols)[0]}")
    return faults


def pairs(values):
    result = {}
    for v in values or []:
        key, _, path = v.partition("=")
        result[key] = path
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--module", action="append", help="NAME=path of lib<NAME>.so")
    parser.add_argument("--lib", action="append", help="AREA=path of libqel_<AREA>.a")
    args = parser.parse_args()
    table = deliverables(args.source)
    faults = include_faults(args.source) + carries_faults(table) + url_split_faults(args.source)
    modules, libs = pairs(args.module), pairs(args.lib)
    if modules:
        unknown = sorted(set(modules) - set(table))
        faults += [f"{m}: not in cmake/deliverables.cmake" for m in unknown]
        faults += object_faults(table, {m: p for m, p in modules.items() if m in table}, libs)
    for fault in faults:
        print(fault)
    print(f"{len(faults)} layering faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
