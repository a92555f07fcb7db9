#!/usr/bin/python3
"""The layering check finds what it is for: small trees and objects with one crossing each."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering as cl  # noqa: E402


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)
    return full


class IncludeCrossings(unittest.TestCase):
    def test_each_crossing_is_named_and_nothing_else(self):
        cases = [  # (file, include, crossing)
            ("zipput/a.cpp", "zipput/b.h", False),
            ("zipput/a.cpp", "pkgio/b.h", False),
            ("msgget/a.cpp", "common/contract/x.h", False),
            ("davput/a.h", "zipput/b.h", True),
            ("msgget/a.cpp", "zipget/b.h", True),
            ("pkgio/a.cpp", "zipget/b.h", True),
            ("common/sub/a.h", "getcalls/b.h", True),
            ("archive/a.cpp", "siteput/b.h", True),
            ("webio/a.cpp", "davput/b.h", True),
            ("host/data/a.cpp", "msgget/b.h", True),
            ("host/data/a.cpp", "archive/b.h", True),
            ("host/data/a.cpp", "common/b.h", False),
            # A library includes only the lines drawn below its own.
            ("webio/a.cpp", "pkgio/b.h", False),
            ("msgformat/a.cpp", "archive/b.h", False),
            ("viewer/a.cpp", "common/contract/b.h", False),
            ("davput/a.cpp", "viewer/b.h", False),
            ("pkgio/a.cpp", "webio/b.h", True),
            ("archive/a.cpp", "pkgio/b.h", True),
            ("msgformat/a.cpp", "webio/b.h", True),
            ("viewer/a.cpp", "pkgio/b.h", True),
            ("common/contract/a.h", "archive/b.h", True),
            ("common/a.cpp", "viewer/b.h", True),
            # The host layer is below no library: the modules carry the libraries, the host serves them.
            ("archive/a.cpp", "host/core/b.h", True),
            ("common/a.h", "host/b.h", True),
            ("webio/a.cpp", "host/ext_net/b.h", True),
            # Nor is it below a deliverable: a module reaches the host through common/'s services.
            ("zipput/a.cpp", "host/core/b.h", True),
            ("msgget/a.h", "host/b.h", True),
            ("rvbind/sub/a.cpp", "host/qelhost/b.h", True),
        ]
        for origin, target, crossing in cases:
            with self.subTest(origin=origin, target=target), tempfile.TemporaryDirectory() as root:
                write(root, origin, f'#include <vector>\n#include "{target}"\n')
                faults = cl.include_faults(root, allowance=set())
                self.assertEqual(faults, [f"{origin}: {target}"] if crossing else [])

    def test_the_drawing_and_the_order_agree(self):
        box = ("libraries below the deliverables\n +---+\n | {}/  one    users |\n |  more text |\n"
               " | {}/  two    users |\n +---+\n below everything\n | common/  x |\n")
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(len(cl.order_faults(root)), 1)   # no drawing at all
            write(root, "docs/design.md", box.format("webio", "pkgio"))
            self.assertEqual(cl.order_faults(root, ["webio", "pkgio", "common"]), [])
            faults = cl.order_faults(root, ["pkgio", "webio", "common"])
            self.assertEqual(len(faults), 1)
            self.assertIn("draws the libraries as webio, pkgio", faults[0])

    def test_no_crossing_is_allowed_any_more(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "davget/a.cpp", '#include "davput/b.h"\n#include "zipget/c.h"\n')
            self.assertEqual(cl.include_faults(root), ["davget/a.cpp: davput/b.h", "davget/a.cpp: zipget/c.h"])


class UrlSplits(unittest.TestCase):
    def test_a_split_outside_the_url_type_is_named(self):
        cases = [  # (file, line, fault)
            ("siteput/a.cpp", 'auto s = url.find("://");', True),
            ("host/net_shared/a.cpp", 'size_t s = text.rfind("://");', True),
            ("msgput/a.cpp", 'int32_t s = pubFindText(t, n, "://", 3);', True),
            ("webio/a.cpp", 'if (std::memcmp(p, "://", 3) == 0) {}', True),
            ("common/url.h", 'size_t sep = text.find("://");', False),
            ("host/ext_xml/a.cpp", 'origin = scheme + "://" + host;', False),
            ("davput/a.cpp", 'PubUrl u = PubUrl::parse(url);  // splits at "://"', False),
            ("host/ext_xml/a.cpp", 'auto start = url.find("//");', True),
            ("siteput/a.cpp", 'if (folder.substr(folder.size() - 2) == "//") {}', False),
        ]
        for origin, line, fault in cases:
            with self.subTest(origin=origin, line=line), tempfile.TemporaryDirectory() as root:
                write(root, origin, f"int x;\n{line}\n")
                faults = cl.url_split_faults(root)
                self.assertEqual(len(faults), 1 if fault else 0, faults)
                if fault:
                    self.assertTrue(faults[0].startswith(f"{origin}:2:"))


class CarriesLists(unittest.TestCase):
    def test_another_deliverable_in_a_list_is_named(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "cmake/deliverables.cmake",
                  "qel_deliverable(zipput   FOLDER zipput   CARRIES zipput pkgio archive common)\n"
                  "qel_deliverable(msgget   FOLDER msgget   CARRIES msgget zipget getcalls common)\n")
            table = cl.deliverables(root)
            self.assertEqual(table["msgget"], ("msgget", ["msgget", "zipget", "getcalls", "common"]))
            self.assertEqual(cl.carries_faults(table), ["msgget carries zipget", "msgget carries getcalls"])


class CarriedObjects(unittest.TestCase):
    def build(self, root, name, source, shared=False):
        src = write(root, name + ".cpp", source)
        obj = os.path.join(root, name + ".o")
        subprocess.run(["c++", "-c", "-fPIC", "-fvisibility=hidden", src, "-o", obj], check=True)
        if shared:
            out = os.path.join(root, f"lib{name}.so")
            subprocess.run(["c++", "-shared", obj, "-o", out], check=True)
        else:
            out = os.path.join(root, f"libqel_{name}.a")
            subprocess.run(["ar", "rcs", out, obj], check=True)
        return out

    def test_a_symbol_of_another_deliverable_folder_is_named(self):
        with tempfile.TemporaryDirectory() as root:
            libs = {
                "zipget": self.build(root, "zipget", "int zipgetOwnHelper() { return 1; }\n"),
                "pkgio": self.build(root, "pkgio", "int sharedHelper() { return 2; }\n"),
            }
            table = {"msgget": ("msgget", ["msgget", "pkgio", "common"])}
            clean = self.build(root, "clean", "int sharedHelper() { return 2; }\nint mine() { return 3; }\n", True)
            self.assertEqual(cl.object_faults(table, {"msgget": clean}, libs), [])
            foreign = self.build(root, "foreign", "int zipgetOwnHelper() { return 1; }\n", True)
            faults = cl.object_faults(table, {"msgget": foreign}, libs)
            self.assertEqual(len(faults), 1)
            self.assertIn("libmsgget.so holds 1 symbols of zipget/", faults[0])


class Vocabularies(unittest.TestCase):
    TABLE = "QEL_STATUS(PUB_E_ONE, 0x80149801u)  // one\nQEL_STATUS(PUB_N_TWO, 0x00149800u | 2)\n"
    KEYS = '{PropertyKey::Nobs, "nobs", PropertyValue::Integer},\n'

    def tree(self, root):
        write(root, "common/status_table.def", self.TABLE)
        write(root, "pkgio/property_keys.h", self.KEYS)

    def test_a_status_outside_its_table_is_named(self):
        cases = [  # (file, text, fault)
            ("common/status.h", "constexpr StatusCode kStatusMask = 0x803fffffu;\n", False),
            ("zipget/a.h", "constexpr StatusCode PUB_E_NEW = 0x80149a99u;\n", True),
            ("host/a.cpp", "  constexpr StatusCode kOwnCopy = 2049;\n", True),
            ("davput/a.cpp", "constexpr StatusCode kAlias = PUB_E_ONE;\n", False),
            ("tests/x/a_test.cpp", "constexpr StatusCode kMadeUp = 0x80991234u;\n", False),
            ("tests/x/a_test.cpp", "constexpr StatusCode kCopy = 0x80149801u;\n", True),
            ("tests/x/a_test.cpp", "constexpr StatusCode kCopy = 0x00149802u;\n", True),
        ]
        for path, text, fault in cases:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as root:
                self.tree(root)
                write(root, path, text)
                self.assertEqual(len(cl.status_faults(root)), 1 if fault else 0)

    def test_a_key_spelled_outside_its_table_is_named(self):
        cases = [  # (text, fault)
            ('p.raw(" __nobs__=");\n', True),
            ('std::string t = "__NOBS__";\n', True),
            ('p.keyInt("nobs", n);\n', True),
            ('davPropertyValue(text, "nobs");\n', True),
            ('p.keyInt(PropertyKey::Nobs, n);\n', False),
            ('// writes " __nobs__=n"\n', False),
            ('p.raw(" __other__=");\n', False),
        ]
        for text, fault in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as root:
                self.tree(root)
                write(root, "pkgio/a.cpp", text)
                self.assertEqual(len(cl.key_faults(root)), 1 if fault else 0)

    def test_a_kind_word_outside_its_table_is_named(self):
        table = ('inline constexpr std::string_view kEntryKindWords[] = {"package", "txtfile", "binfile", "mddb"};\n'
                 'inline constexpr std::string_view kReferenceKindWords[] = {"HTML", "SQLVIEW", "URL"};\n'
                 'static_assert(kEntryKindWords[1] == "txtfile");\n')
        cases = [  # (text, faults)
            ('ctx.itemType = "binfile";\n', 1),
            ('if (v == "SQLVIEW") {}\n', 1),
            ('const char* k[] = {"HTML", "SQLVIEW", "URL"};\n', 2),   # the copy, and its own word
            ('static const char* const kTypes[] = {"package", "mddb", "package"};\n', 1),
            ('p.type("package", false);\n', 1),
            ('p.type("meta", false);\n', 0),
            ('p.type(entryKindWord(ENTRY_PACKAGE), true);\n', 0),
            ('return t == "MDDB" || t == "FDB";\n', 0),
            ('{ENTRY_MDDB, {"RETRIEVE_MDDB", "mddb"}}, {ENTRY_FDB, {"RETRIEVE_FDB", "fdb"}},\n', 0),
            ('{"HTTP_PROXY_URL", {}, "URL", {}, "a proxy"},\n', 0),
            ('// written as "txtfile"\n', 0),
        ]
        for text, count in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as root:
                write(root, "common/contract/kind_words.h", table)
                write(root, "siteput/a.cpp", text)
                self.assertEqual(len(cl.kind_faults(root)), count, cl.kind_faults(root))

    def test_a_column_name_outside_its_table_is_named(self):
        cases = [  # (file, text, faults)
            ("siteget/a.cpp", 'const char* k[] = {"QELtype", "QELversion"};\n', 2),
            ("webio/a.cpp", 'if (name == "QELsubType") {}\n', 1),
            ("siteput/a.cpp", 'field(siteColumn(SiteColumn::subType), mark);\n', 0),
            ("siteget/a.cpp", 'if (pubEqualNoCase(name, 7, "ows_QEL", 7)) {}\n', 0),
            ("siteput/a.cpp", 'field("ContentType", "QEL HTML Set");\n', 0),
            ("siteput/a.cpp", '// reads QELsubType: "QELsubType"\n', 0),
            ("webio/site_columns.h", 'inline constexpr std::string_view k[] = {"QELtype"};\n', 0),
        ]
        for origin, text, count in cases:
            with self.subTest(origin=origin, text=text), tempfile.TemporaryDirectory() as root:
                write(root, origin, text)
                self.assertEqual(len(cl.column_faults(root)), count, cl.column_faults(root))

    def test_a_bare_entry_version_outside_its_table_is_named(self):
        cases = [  # (file, text, faults)
            ("zipget/a.cpp", "if (entry->version > 30) return PUB_E_ENTRY_VERSION;\n", 1),
            ("siteget/a.cpp", "if (entry->version >= 16) return PUB_E_ENTRY_VERSION;\n", 1),
            ("msgput/a.cpp", "if (third) e->version = 32;\n", 1),
            ("msgget/a.cpp", "p = version_ < 32 ? narrow : wide;\n", 1),
            ("zipget/a.cpp", "if (!entryVersionRead(EntryForm::Viewer, entry->version)) return 1;\n", 0),
            ("zipget/a.cpp", "if (version == 2) utf8 = true;   // the package format's\n", 0),
            ("davput/a.cpp", "// a version > 32 carries a flags word\n", 0),
            ("pkgio/entry_versions.h", "constexpr bool newer(int32_t version) { return version > 34; }\n", 0),
            # A reader's limit: passed to the web reader, kept in a variable, compared reversed, in a bound.
            ("davget/a.cpp", "return webReadEntry(entry, fwd, zip, 30, forward, [&] { return own(); });\n", 1),
            ("siteget/a.cpp", "return webReadEntry(\n    entry, fwd, zip,\n    15, forward, own);\n", 1),
            ("davget/a.cpp", "return webReadEntry(entry, fwd, zip, highest, forward, [&] { return f(e, 30); });\n", 0),
            ("siteget/a.cpp", "int32_t highest = 15;\n", 1),
            ("davget/a.cpp", "if (30 < e->version) return PUB_E_ENTRY_VERSION;\n", 1),
            ("zipget/a.cpp", "bool old = 16 >= entry.version;\n", 1),
            ("msgput/a.cpp", "e->version = std::max(v, 32);\n", 1),
            ("msgput/a.cpp", "version = std::min<int32_t>(version,\n    33);\n", 1),
            ("msgput/a.cpp", "version = std::max(version, kVersionIndexes);\n", 0),
            ("msgput/a.cpp", "n = std::max(n, 32);   // not a version\n", 0),
            ("zipget/a.cpp", "if (n < 16 && version > kLimit) {}\n", 0),
            # A version column given a literal; the column's own definition is no value.
            ("siteput/a.cpp", 'field(siteColumn(SiteColumn::version), "10");\n', 1),
            ("siteput/a.cpp", 'field("Number", "File Format Version", siteColumn(SiteColumn::version), "1.0");\n', 1),
            ("siteput/a.cpp", '{siteColumn(SiteColumn::version), "File Format Version", "Number"},\n', 0),
            ("siteput/a.cpp", "field(siteColumn(SiteColumn::version), std::to_string(kPackageFolderVersion));\n", 0),
        ]
        for origin, text, count in cases:
            with self.subTest(origin=origin, text=text), tempfile.TemporaryDirectory() as root:
                write(root, origin, text)
                self.assertEqual(len(cl.version_faults(root)), count, cl.version_faults(root))


class KindSwitches(unittest.TestCase):
    def test_a_switch_on_an_entry_kind_the_compiler_does_not_check_is_named(self):
        every = "case ENTRY_PACKAGE: return 1;\n case ENTRY_HTML: return 2;\n"
        cases = [  # (text, faults)
            ("switch (entryKindOf(e->kind)) {\n" + every + "}\nreturn 0;\n", 0),
            ("switch (e->kind) {\n" + every + "}\n", 1),
            ("switch (entryKindOf(e->kind)) {\n" + every + "default: return 0;\n}\n", 1),
            ("switch (c.kind) {\n" + every + "default: break;\n}\n", 2),
            # A default of a switch nested in a case is that switch's own.
            ("switch (entryKindOf(k)) {\ncase ENTRY_HTML:\n  switch (piece) { case 1: break; default: break; }\n"
             "  break;\ncase ENTRY_VIEWER: break;\n}\n", 0),
            # Switches on other values, and kinds only named in a case's body.
            ("switch (piece) {\ncase 1: return ENTRY_HTML;\ndefault: return 0;\n}\n", 0),
            ("switch (word[0]) {\ncase '{': break;\ndefault: break;\n}\nswitch (x) {\ndefault: break;\n}\n", 0),
            ("switch (kind) {\ncase pub::ENTRY_DATASET: break;\n}\n", 1),
        ]
        for text, count in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as root:
                write(root, "zipput/a.cpp", "int f(const PublishEntry* e) {\n" + text + "}\n")
                self.assertEqual(len(cl.switch_faults(root)), count, cl.switch_faults(root))


if __name__ == "__main__":
    unittest.main()
