#!/usr/bin/python3
"""Checks the layering of the sources and of the built deliverables.

Sources: an include never crosses from one deliverable folder into another, nor from a library
folder (common, viewer, archive, pkgio, webio, msgformat) or the host layer into a deliverable folder; the host
layer includes only its own folder and common/; a deliverable includes only its own folder and the
libraries (never the host layer: a module reaches the host through common/'s services only). A library never includes the host layer (the
libraries are carried into the modules, which reach the host through common/'s services only);
it includes only itself and the libraries drawn below it in docs/design.md ("The layers"),
common/ being below them all; the drawing and LIBRARY_ORDER must agree.

Deliverables: each module's CARRIES list names only its own folder and libraries, and its
shared object holds no object of another deliverable folder's library: a symbol defined in the
module that a deliverable folder's static library defines (strong, global) must come from the
module's own folder.

Vocabularies: a URL is split at "://" or "//" only by the one URL type (common/url.h); the queue URL
grammar (msgformat/queue_url.cpp) checks the separator of its own schemes. A status is defined in the status table (common/status_table.def) alone: a
`constexpr StatusCode NAME = <number>` anywhere else in the sources fails, and so does one in the
tests whose value a table status has (a copy of it). A member property key is spelled in its
table (pkgio/property_keys.h) alone: a string literal that holds "__key__" for one of its keys, or
a key name handed as a literal to a property writer, fails. The words of the entry and reference
kinds are spelled in their table (common/contract/kind_words.h) alone: a literal of a word no other
vocabulary has ("txtfile", "binfile", ...), three kind words in a row (a copy of a table), or a
type word handed as a literal to a property writer, fails. A SharePoint column name ("QEL" and a
word) is spelled in its table (webio/site_columns.h) alone. An entry version is compared with or
set to a number of two digits only in the table of entry versions (pkgio/entry_versions.h) and the
layouts that name their feature versions: a `version < 32` anywhere else fails.

Usage: check_layering.py --source DIR [--module NAME=SO ...] [--lib AREA=ARCHIVE ...]
"""
import argparse
import os
import re
import subprocess
import sys

DELIVERABLE_FOLDERS = {"zipput", "zipget", "getcalls", "davput", "davget", "siteput", "siteget", "msgput",
                       "msgget", "rvbind"}
LIBRARY_FOLDERS = {"common", "viewer", "archive", "pkgio", "webio", "msgformat"}
HOST_FOLDER = "host"
# The libraries from the top line of the drawing down; each may include only those after it.
LIBRARY_ORDER = ["webio", "msgformat", "pkgio", "archive", "viewer", "common"]
DESIGN = os.path.join("docs", "design.md")

# Crossings allowed while a move is under way, (from folder, to folder): none.
WEB_ALLOWANCE = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]+)"', re.M)
DELIVERABLE = re.compile(r"qel_deliverable\(\s*(\w+)\s+FOLDER\s+(\w+)\s+CARRIES\s+([^)]*)\)")


def include_faults(source, allowance=WEB_ALLOWANCE, order=LIBRARY_ORDER):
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
                    if not allowed_include(top, target, allowance, order):
                        faults.append(f"{os.path.relpath(path, source)}: {target}/{rest}")
    return faults


URL_SPLIT = re.compile(r'(find|rfind|search|memcmp|strstr|strncmp|FindText)\s*\([^;]*":?//"|"://"\s*,\s*3\b')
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
                        if URL_SPLIT.search(without_comments(line)):
                            faults.append(f"{rel}:{number}: a URL split by hand (use PubUrl, common/url.h)")
    return faults


def allowed_include(origin, target, allowance, order=LIBRARY_ORDER):
    if origin == HOST_FOLDER:
        return target in (HOST_FOLDER, "common")
    if origin in LIBRARY_FOLDERS:
        if target in DELIVERABLE_FOLDERS or target == HOST_FOLDER:
            return False
        return target not in order or order.index(target) >= order.index(origin)
    if target == HOST_FOLDER:
        return False
    if target not in DELIVERABLE_FOLDERS:
        return True
    return target == origin or (origin, target) in allowance


DRAWN_LIBRARY = re.compile(r"^\s*\|\s([a-z]+)/\s", re.M)


def drawn_order(source):
    """The library folders of the drawing's libraries box, top line first; None without one."""
    try:
        with open(os.path.join(source, DESIGN), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    start = text.find("libraries below the deliverables")
    end = text.find("below everything", start)
    if start < 0 or end < 0:
        return None
    return DRAWN_LIBRARY.findall(text[start:end])


def order_faults(source, order=LIBRARY_ORDER):
    """The drawing and the order the check enforces, when they differ."""
    drawn = drawn_order(source)
    if drawn is None:
        return [f"{DESIGN}: no libraries box in the drawing of the layers"]
    if drawn + ["common"] != order:
        return [f"{DESIGN} draws the libraries as {', '.join(drawn)}, common/; the check orders them "
                f"{', '.join(order)}"]
    return []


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


STATUS_TABLE = os.path.join("common", "status_table.def")
KEY_TABLE = os.path.join("pkgio", "property_keys.h")
STATUS_DEFINITION = re.compile(r"constexpr\s+StatusCode\s+(\w+)\s*=\s*([0-9][^;]*);")
TABLE_ROW = re.compile(r"^QEL_STATUS\((\w+),\s*([^)]+)\)", re.M)
# The masks and flag bits beside the table are no statuses.
STATUS_BITS = {"kStatusMask", "kStatusIssuedBit", "kStatusFollowOnBit", "kStatusWarningBit"}
KEY_ROW = re.compile(r'\{PropertyKey::\w+,\s*"(\w+)"')
STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')
KEY_CALL = re.compile(r'\b(?:key|keyInt|flag|davPropertyValue)\(\s*(?:\w+\s*,\s*)?"')


def source_files(source, tops):
    for top in sorted(tops):
        root = os.path.join(source, top)
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if name.endswith((".h", ".cpp", ".def", ".inc")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield os.path.relpath(path, source), f.read()


def number(text):
    """The value of a table value expression (hex or decimal numbers joined by '|'), or None."""
    try:
        return eval(re.sub(r"(0[xX][0-9a-fA-F]+|\d+)[uU]?", r"\1", text), {"__builtins__": {}})
    except Exception:
        return None


def status_faults(source):
    """Statuses defined outside the status table, and test constants that copy one of its values."""
    with open(os.path.join(source, STATUS_TABLE), encoding="utf-8") as f:
        table = {number(v) for _, v in TABLE_ROW.findall(f.read())}
    faults = []
    tops = DELIVERABLE_FOLDERS | LIBRARY_FOLDERS | {HOST_FOLDER, "tests", "bench"}
    for rel, text in source_files(source, tops):
        for name, value in STATUS_DEFINITION.findall(text):
            if name in STATUS_BITS:
                continue
            in_tests = rel.split(os.sep)[0] in ("tests", "bench")
            if not in_tests or number(value) in table:
                faults.append(f"{rel}: status {name} defined outside {STATUS_TABLE}")
    return faults


def without_comments(text):
    """The text with its // comments left out (a // inside a string stays)."""
    lines = []
    for line in text.split("\n"):
        at = line.find("//")
        while at != -1 and line[:at].count('"') % 2 == 1:
            at = line.find("//", at + 2)
        lines.append(line if at == -1 else line[:at])
    return "\n".join(lines)


def code_outside(source, table):
    """(file, text without comments) of every source of the modules, libraries and host but the table."""
    for rel, text in source_files(source, DELIVERABLE_FOLDERS | LIBRARY_FOLDERS | {HOST_FOLDER}):
        if rel != table:
            yield rel, without_comments(text)


def key_faults(source):
    """Property keys spelled outside their table."""
    with open(os.path.join(source, KEY_TABLE), encoding="utf-8") as f:
        keys = {k.lower() for k in KEY_ROW.findall(f.read())}
    faults = []
    for rel, text in code_outside(source, KEY_TABLE):
        for literal in STRING.findall(text):
            for word in re.findall(r"__(\w+?)__", literal):
                if word.lower() in keys:
                    faults.append(f"{rel}: property key __{word}__ spelled outside {KEY_TABLE}")
        for call in KEY_CALL.finditer(text):
            faults.append(f"{rel}: a property key passed as a literal: {call.group(0)}")
    return faults


KIND_TABLE = os.path.join("common", "contract", "kind_words.h")
KIND_ARRAY = re.compile(r"k(?:Entry|Reference)KindWords\[\]\s*=\s*\{([^}]*)\}")
# Kind words that other vocabularies spell too (member types and extensions, option value forms,
# property keys, viewer words): only a copy of the table is refused for these.
SHARED_WORDS = {"package", "html", "dataset", "view", "catalog", "viewer", "mddb", "dmdb", "fdb",
                "HTML", "DATASET", "TEXT", "BINARY", "MDDB", "DMDB", "FDB", "URL"}
LITERAL_RUN = re.compile(r'"(\w+)"(?:\s*,\s*"(\w+)")(?:\s*,\s*"(\w+)")')
TYPE_CALL = re.compile(r'\.type\(\s*"(\w*)"')


def kind_faults(source):
    """Kind words spelled outside their table."""
    with open(os.path.join(source, KIND_TABLE), encoding="utf-8") as f:
        words = {w for body in KIND_ARRAY.findall(f.read()) for w in re.findall(r'"(\w+)"', body)}
    faults = []
    for rel, text in code_outside(source, KIND_TABLE):
        for literal in STRING.findall(text):
            if literal[1:-1] in words - SHARED_WORDS:
                faults.append(f"{rel}: kind word {literal} spelled outside {KIND_TABLE}")
        for run in LITERAL_RUN.finditer(text):
            if all(w in words for w in run.groups()):
                faults.append(f"{rel}: a copy of the kind words ({run.group(0)}, ...) outside {KIND_TABLE}")
        for call in TYPE_CALL.finditer(text):
            if call.group(1) in words:
                faults.append(f"{rel}: an entry type passed as a literal: {call.group(0)}")
    return faults


COLUMN_TABLE = os.path.join("webio", "site_columns.h")
COLUMN_LITERAL = re.compile(r'"QEL[a-z]\w*"')


def column_faults(source):
    """SharePoint column names spelled outside their table."""
    faults = []
    for rel, text in code_outside(source, COLUMN_TABLE):
        for literal in COLUMN_LITERAL.findall(text):
            faults.append(f"{rel}: column name {literal} spelled outside {COLUMN_TABLE}")
    return faults


VERSION_TABLE = os.path.join("pkgio", "entry_versions.h")
# What holds an entry version or a reader's limit: a version, a highest version read.
VERSION_NAME = r"(?:version|highest)_?"
TWO_DIGITS = r"[1-9][0-9]"
VERSION_RULES = [
    # version < 32, highest = 15
    (re.compile(rf"\b{VERSION_NAME}\s*(?:[<>]=?|==|!=|=(?!=))\s*{TWO_DIGITS}\b"), "a bare entry version"),
    # 30 < e->version
    (re.compile(rf"\b{TWO_DIGITS}\s*(?:[<>]=?|==|!=)\s*[\w.>-]*\b{VERSION_NAME}\b"), "a bare entry version"),
    # field(siteColumn(SiteColumn::version), "20")
    (re.compile(r'SiteColumn::version\)\s*,\s*"\d'), "a version column written as a literal"),
]
# Calls that take a reader's limit among their arguments.
LIMIT_CALLS = re.compile(r"\bwebReadEntry\s*\(")
MIN_MAX = re.compile(r"\bstd::(?:max|min)\s*(?:<[^<>()]*>)?\s*\(")


def closing(text, at):
    """The index just past the bracket that closes the one at text[at] (its end when unclosed)."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    depth, i = 0, at
    while i < len(text):
        if text[i] in pairs:
            depth += 1
        elif text[i] in pairs.values():
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(text)


def arguments(text, open_at):
    """The top-level arguments of the call whose '(' is at text[open_at], stripped."""
    end = closing(text, open_at)
    args, depth, start = [], 0, open_at + 1
    for i in range(open_at + 1, end - 1):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    args.append(text[start:end - 1].strip())
    return args


def without_literals(text):
    """The text with the insides of string and character literals blanked (lengths kept)."""
    blank = lambda m: m.group(0)[0] + " " * (len(m.group(0)) - 2) + m.group(0)[-1]
    return CHAR_LITERAL.sub(blank, STRING.sub(blank, text))


CHAR_LITERAL = re.compile(r"'(?:[^'\\\n]|\\.)+'")


def line_of(text, at):
    return text.count("\n", 0, at) + 1


def version_faults(source):
    """Entry versions and readers' limits compared with, set to or passed as a bare number outside
    their table."""
    faults = []
    for rel, text in code_outside(source, VERSION_TABLE):
        for number, line in enumerate(text.split("\n"), 1):
            for rule, what in VERSION_RULES:
                if rule.search(line):
                    faults.append(f"{rel}:{number}: {what} (ask {VERSION_TABLE})")
        code = without_literals(text)
        for call in LIMIT_CALLS.finditer(code):
            if any(re.fullmatch(TWO_DIGITS, a) for a in arguments(code, call.end() - 1)):
                faults.append(f"{rel}:{line_of(code, call.start())}: a bare limit passed to the reader "
                              f"(ask {VERSION_TABLE})")
        for call in MIN_MAX.finditer(code):
            statement = code[code.rfind(";", 0, call.start()) + 1:code.find(";", call.end())]
            if (any(re.fullmatch(TWO_DIGITS, a) for a in arguments(code, call.end() - 1))
                    and re.search(rf"\b{VERSION_NAME}\b", statement)):
                faults.append(f"{rel}:{line_of(code, call.start())}: a bare entry version in a bound "
                              f"(ask {VERSION_TABLE})")
    return faults


KIND_CASE = re.compile(r"\bcase\s+(?:\w+::)?ENTRY_[A-Z_]+\s*:")
SWITCH = re.compile(r"\bswitch\s*\(")


def outer_body(body):
    """A switch body without the switches nested in it."""
    out, i = [], 0
    for inner in SWITCH.finditer(body):
        if inner.start() < i:
            continue
        brace = body.find("{", closing(body, inner.end() - 1))
        if brace < 0:
            break
        out.append(body[i:inner.start()])
        i = closing(body, brace)
    out.append(body[i:])
    return "".join(out)


def switch_faults(source):
    """Switches on an entry kind that the compiler does not check: each names every kind by
    switching on entryKindOf(...) (an EntryKind) without a default, so -Wswitch names every switch
    a new kind must reach."""
    faults = []
    for rel, text in code_outside(source, None):
        code = without_literals(text)
        for switch in SWITCH.finditer(code):
            condition_end = closing(code, switch.end() - 1)
            brace = code.find("{", condition_end)
            if brace < 0:
                continue
            body = outer_body(code[brace + 1:closing(code, brace) - 1])
            if not KIND_CASE.search(body):
                continue
            condition = code[switch.end():condition_end - 1].strip()
            line = line_of(code, switch.start())
            if not condition.startswith("entryKindOf("):
                faults.append(f"{rel}:{line}: a switch on an entry kind not through entryKindOf ({condition})")
            if re.search(r"\bdefault\s*:", body):
                faults.append(f"{rel}:{line}: a switch on an entry kind with a default (name every kind)")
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
    faults += status_faults(args.source) + key_faults(args.source) + kind_faults(args.source)
    faults += order_faults(args.source) + column_faults(args.source) + version_faults(args.source)
    faults += switch_faults(args.source)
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
