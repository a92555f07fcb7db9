#!/usr/bin/env python3
"""Writes host/startup_order.ld: the host layer's functions that a short run executes, placed
together at the start of its code, so that the run faults in a few pages of code instead of
pages spread over all of it (in a virtual machine a page fault is the dearest part of a run).

    scripts/startup_order.py [BUILD]             default build folder: build
    scripts/startup_order.py --check [BUILD]     fails when the list has gone stale

It runs a one-file publish into an archive and its retrieval under valgrind's callgrind with
the layer of BUILD (which must have been built with -ffunction-sections, as host/CMakeLists.txt
does), and lists the input section of every layer function they executed (zlib's by object,
whose archive has no section per function). The linker says nothing of a section the list names
that no longer exists (a renamed or removed function): it simply falls out of the order. So
--check, run by the tests on every build that uses the list, reads the sections the layer's
objects have and fails at the first entry that matches none of them, naming every such entry;
the cure is to run this script again (on an optimised build, with valgrind installed).
"""
import os
import re
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
check = sys.argv[1:2] == ['--check']
args = sys.argv[2:] if check else sys.argv[1:]
build = os.path.abspath(args[0] if args else os.path.join(root, 'build'))
layer = os.path.join(build, 'host', 'libqelhost_layer.so')
qelhost = os.path.join(build, 'host', 'qelhost')
out_path = os.path.join(root, 'host', 'startup_order.ld')


def executed_functions(work):
    """Names (as linked) of the layer's functions a one-file publish and retrieval execute."""
    note = os.path.join(work, 'note.txt')
    with open(note, 'w') as f:
        f.write('a small file of one line\n')
    runs = [['publish', '--to', 'ARCHIVE', '--option', 'ARCHIVE_PATH=' + work, '--option', 'ARCHIVE_NAME=one',
             '--file', note],
            ['retrieve', '--from', 'FROM_ARCHIVE', '--location', os.path.join(work, 'one.qpk'), '--into',
             os.path.join(work, 'back')]]
    names = set()
    for i, args in enumerate(runs):
        profile = os.path.join(work, 'profile.%d' % i)
        subprocess.run(['valgrind', '--tool=callgrind', '--demangle=no', '--compress-strings=no',
                        '--callgrind-out-file=' + profile, qelhost] + args,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        in_layer = False
        for line in open(profile, errors='replace'):
            if line.startswith('ob='):
                # Code the layer's order moved into its own output section is given no object
                # ('???'); only names of the layer's sections are kept below, whatever the object.
                in_layer = line.strip().endswith('/libqelhost_layer.so') or line.strip() == 'ob=???'
            elif line.startswith('fn=') and in_layer:
                names.add(line[3:].strip())
    return names


def symbols_by_address():
    """Every function symbol of the layer, and the names that share each address."""
    text = subprocess.run(['nm', '--defined-only', layer], check=True, capture_output=True, text=True).stdout
    address_of, names_at = {}, {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in 'tTwWi':
            address_of.setdefault(parts[2], parts[0])
            names_at.setdefault(parts[0], []).append(parts[2])
    return address_of, names_at


def text_sections():
    """The '.text.NAME' input sections of the layer's own objects and of the static C++ runtime."""
    objects = []
    for folder, _, files in os.walk(os.path.join(build, 'host', 'CMakeFiles', 'qelhost_layer.dir')):
        objects += [os.path.join(folder, f) for f in files if f.endswith('.o')]
    runtime = subprocess.run(['g++', '-print-file-name=libstdc++.a'], check=True, capture_output=True,
                             text=True).stdout.strip()
    sections = set()
    for chunk in range(0, len(objects), 200):
        listing = subprocess.run(['objdump', '-h'] + objects[chunk:chunk + 200] + ([runtime] if chunk == 0 else []),
                                 check=True, capture_output=True, text=True).stdout
        sections.update(re.findall(r'^\s*\d+\s+\.text\.(\S+)', listing, re.M))
    return sections


def zlib_objects(names):
    archive = subprocess.run(['g++', '-print-file-name=libz.a'], check=True, capture_output=True, text=True).stdout.strip()
    listing = subprocess.run(['nm', '--defined-only', archive], capture_output=True, text=True).stdout
    member, owner = None, {}
    for line in listing.splitlines():
        if line.endswith('.o:'):
            member = line[:-1]
        elif len(line.split()) == 3:
            owner[line.split()[2]] = member
    return sorted({owner[n] for n in names if n in owner}), set(owner), set(owner.values())


ENTRY = re.compile(r'^\s*\*(?:libz\.a:(\S+)\(\.text\)|\(\.text\.(\S+)\))\s*$')


def check_list():
    """0 when every entry of the list names something the layer is built from."""
    sections = text_sections()
    if not sections:
        print('no function sections in the layer\'s objects under %s (built without -ffunction-sections?)' % build)
        return 1
    _, _, zlib_members = zlib_objects(set())
    entries, missing = 0, []
    for line in open(out_path):
        m = ENTRY.match(line)
        if not m:
            continue
        entries += 1
        member, section = m.groups()
        if (member and member not in zlib_members) or (section and section not in sections):
            missing.append(line.strip())
    print('%s: %d of %d entries match nothing built' % (out_path, len(missing), entries))
    for line in missing:
        print('  ' + line)
    if entries == 0 or missing:
        print('the start-up order is stale: run scripts/startup_order.py on an optimised build')
        return 1
    return 0


def main():
    with tempfile.TemporaryDirectory(prefix='qel-order-') as work:
        names = executed_functions(work)
    address_of, names_at = symbols_by_address()
    sections = text_sections()
    zlib, zlib_names, _ = zlib_objects(names)
    chosen = set()
    for name in names:
        if name in zlib_names or name.startswith('_GLOBAL__sub_I_'):
            continue   # zlib goes by object; static set-up is grouped by the compiler already
        # A constructor or destructor is linked under one of its names (C1/C2, D1/D2).
        for candidate in names_at.get(address_of.get(name), [name]):
            if candidate in sections:
                chosen.add(candidate)
    lines = ['/* Generated by scripts/startup_order.py: the host layer\'s code a one-file publish and',
             '   retrieval run, placed first (see that script). */',
             'SECTIONS', '{', '  .text.startup_path :', '  {']
    lines += ['    *libz.a:%s(.text)' % o for o in zlib]
    lines += ['    *(.text.%s)' % n for n in sorted(chosen)]
    lines += ['  }', '}', 'INSERT BEFORE .text;', '']
    with open(out_path, 'w') as f:
        f.write('\n'.join(lines))
    print('%s: %d functions, %d zlib objects' % (out_path, len(chosen), len(zlib)))


if check:
    sys.exit(check_list())
main()
