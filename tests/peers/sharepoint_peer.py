#!/usr/bin/python3
"""A SharePoint test peer: the Webs, Lists and Copy SOAP services of one site with document
libraries, written from the public protocol descriptions of those services (not from any
client), in memory, standard library only.

    sharepoint_peer.py --port N [--site /sites/qel] [--list Title=UrlName ...]
                       [--user 'DOMAIN\\name:password' ...] [--row-limit 100]

Behaviour that clients have to cope with:
  * every list item, folders included, has fields; folders are items with FSObjType 1;
  * GetListItems looks in one folder (the list's root unless QueryOptions/Folder names another)
    and stops at the row limit, giving ListItemCollectionPositionNext for the next page;
  * fields come back as ows_ attributes; lookups such as FileRef read "ID;#value" with the
    server-relative path without its leading '/'; numbers read "7.00000000000000";
  * per-item errors come inside HTTP 200 replies (ErrorCode/ErrorText, CopyResult ErrorCode);
    anything else fails with a SOAP fault on HTTP 500; a missing or wrong login gets 401;
  * every item has a version (owshiddenversion) that each change of it raises; an Update that
    names another version than the item's is refused (0x81020015), so a client can change an
    item only as it last saw it;
  * an Update that sets BaseName or FileLeafRef renames the item (a folder with everything in
    it), keeping its ID; a name another item of the folder has is refused;
  * CopyIntoItemsLocal copies a document of the site with its fields (server-side);
  * GetItem hands the item's fields (ID, owshiddenversion, File_x0020_Size among them) with the
    content;
  * reply prefixes are not the ones clients usually send.

Control interface (not SOAP), for tests:
  POST /_control/inject  JSON {"method": "CopyIntoItems", "nth": 1, "kind": "fault"|"error"|
        "status"|"drop"|"cut"|"slow"|"pause"|"truncate"|"reply"|"keepname", "code": "...", "text": "...",
        "status": 503, "seconds": 2, "body": "...", "match": "...", "times": 1}: acts on the n-th
        later call of that method (1 = the next one) whose request body holds "match" (any, when
        not given), and with "times" on that many matching calls from there; "drop" carries the
        call out and closes the connection unanswered, "cut" closes it before the call is carried
        out; "slow" answers late, "pause" waits before it looks at the store (until the
        seconds pass or a reset); "reply"
        answers with the given SOAP body content in place of the service's (for replies no
        well-behaved list gives, such as two rows for one path); "keepname" makes an
        UpdateListItems Update change the item's fields and answer success while it keeps the
        item's name, as a server that ignores BaseName does (its reply's row shows the old name).
  GET  /_control/dump    JSON {"items": [...], "log": [...], "columns": {...}, "types": [...],
        "paused": [methods waiting in a "pause" now]}
  GET  /_control/store   JSON [items by path: id, ref, folder, fields, size, sha256]
  GET  /_control/paused  JSON [methods waiting in a "pause" now]
  GET  /_control/file?ref=<server-relative path>   the stored bytes of a document
  POST /_control/reset   forgets the log and the injections, ends pauses (items stay)
  POST /_control/config  JSON, each key optional: {"maxRequest": N}: a request body over N
        bytes gets what ASP.NET answers over its maxRequestLength (HTTP 500, an HTML page
        "Maximum request length exceeded."), 0 lifts the limit; {"delay": S}: every SOAP call
        waits S seconds before it is served; {"webUrlSlash": true}: WebUrlFromPageUrl answers
        the web's URL with a final '/', as real servers do; {"without": ["CopyIntoItemsLocal"]}: the
        methods named are unknown to the server (the web-service framework's own fault)
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape, quoteattr

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SP_NS = "http://schemas.microsoft.com/sharepoint/soap/"
ROWSET_NS = ("xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
             "xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' "
             "xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'")

BUILTIN_TYPES = [("Item", "0x01"), ("Document", "0x0101"), ("Folder", "0x0120")]
BUILTIN_FIELDS = {"Title": "Text", "ContentType": "Text", "FileLeafRef": "File", "BaseName": "Text"}
COPY_ERRORS = ("Success", "DestinationInvalid", "DestinationMWS", "SourceInvalid", "DestinationCheckedOut",
               "InvalidUrl", "Unknown")


NAME_REFUSED = "The file or folder name contains characters that are not permitted."


def leaf_refusal(leaf):
    """Why the server would not take a file or folder name, or "": the characters no name may
    hold, no leading or trailing period or blank, no two periods in a row, 128 characters."""
    if not leaf or any(c in '~"#%&*:<>?/\\{|}' for c in leaf):
        return NAME_REFUSED
    if leaf[0] in ". " or leaf[-1] in ". " or ".." in leaf:
        return "The file or folder name is not valid: it begins or ends with a period or a blank, or holds two periods."
    if len(leaf.encode("utf-16-le")) // 2 > 128:
        return "The specified file or folder name is too long. The URL path for all files and folders must be " \
               "260 characters or less, and each file or folder name must be 128 characters or less."
    return ""


class SoapFault(Exception):
    def __init__(self, text, code="0x81020014", plain=False):
        super().__init__(text)
        self.text, self.code, self.plain = text, code, plain


def local(tag):
    return tag.rsplit("}", 1)[-1]


def child(node, name):
    if node is None:
        return None
    for c in node:
        if local(c.tag) == name:
            return c
    return None


def text_of(node, name, default=""):
    c = child(node, name)
    return (c.text or "") if c is not None else default


def now_text():
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())


class Item:
    def __init__(self, item_id, ref, folder, fields, content=b""):
        self.id = item_id
        self.ref = ref            # server-relative path without its leading '/'
        self.folder = folder
        self.fields = fields      # internal name -> text as stored
        self.content = content
        self.created = now_text()
        self.version = 1          # owshiddenversion: raised by every change of the item

    @property
    def parent(self):
        return self.ref.rsplit("/", 1)[0]

    @property
    def leaf(self):
        return self.ref.rsplit("/", 1)[-1]


class DocumentLibrary:
    def __init__(self, title, url_name, site):
        self.id = "{" + str(uuid.uuid4()).upper() + "}"
        self.title = title
        self.root = (site.strip("/") + "/" + url_name).strip("/")
        self.items = {}           # id -> Item
        self.next_id = 1
        self.content_types = [("Document", "0x0101" + uuid.uuid4().hex.upper()[:32]),
                              ("Folder", "0x0120" + uuid.uuid4().hex.upper()[:32])]

    def by_ref(self, ref):
        for it in self.items.values():
            if it.ref == ref:
                return it
        return None

    def folder_exists(self, ref):
        if ref == self.root:
            return True
        it = self.by_ref(ref)
        return it is not None and it.folder

    def add(self, ref, folder, fields, content=b""):
        it = Item(self.next_id, ref, folder, fields, content)
        self.items[it.id] = it
        self.next_id += 1
        return it

    def delete(self, it):
        doomed = [x for x in self.items.values() if x is it or x.ref.startswith(it.ref + "/")]
        for x in doomed:
            del self.items[x.id]

    def rename(self, it, leaf):
        """Gives the item a new name in its folder; what a folder holds moves with it."""
        new_ref = it.parent + "/" + leaf
        taken = self.by_ref(new_ref)
        if taken is not None and taken is not it:
            return "0x8107090d", "A file or folder with the name %s already exists." % new_ref
        old_ref = it.ref
        for x in self.items.values():
            if x.ref.startswith(old_ref + "/"):
                x.ref = new_ref + x.ref[len(old_ref):]
        it.ref = new_ref
        return "", ""


class Site:
    def __init__(self, site_path, lists):
        self.path = "/" + site_path.strip("/") if site_path.strip("/") else ""
        self.lists = [DocumentLibrary(t, u, self.path) for t, u in lists]
        self.columns = {}         # internal name -> (type, attributes)
        self.content_types = [(n, i, "") for n, i in BUILTIN_TYPES]
        self.lock = threading.Lock()
        self.log = []
        self.injections = []      # dicts with "left" counting down to the hit
        self.max_request = 0      # bytes of a request body; 0: no limit
        self.delay = 0.0          # seconds every SOAP call waits before it is served
        self.web_url_slash = False
        self.without = set()
        self.paused = []          # methods waiting in a "pause" injection now

    def library(self, name):
        for lib in self.lists:
            if name in (lib.title, lib.id) or name.strip("{}").upper() == lib.id.strip("{}"):
                return lib
        raise SoapFault("List does not exist.\n\nThe page you selected contains a list that does not exist.  "
                        "It may have been deleted by another user.", "0x82000006")

    def column_type(self, name):
        if name in self.columns:
            return self.columns[name][0]
        return BUILTIN_FIELDS.get(name)

    # A URL, a server-relative, site-relative or list-relative path, to a server-relative path
    # without its leading '/'.
    def normalize(self, lib, text):
        text = (text or "").strip()
        if "://" in text:
            text = urllib.parse.urlsplit(text).path
        text = urllib.parse.unquote(text).strip("/")
        if text == lib.root or text.startswith(lib.root + "/"):
            return text
        web_relative = (self.path.strip("/") + "/" + text).strip("/")
        if web_relative == lib.root or web_relative.startswith(lib.root + "/"):
            return web_relative
        return (lib.root + "/" + text).strip("/") if text else lib.root


def format_value(site, name, value):
    kind = site.column_type(name)
    if kind in ("Number", "Currency"):
        try:
            return "%.14f" % float(value)
        except ValueError:
            return value
    return value


def row_attributes(site, lib, it, view_fields):
    attrs = {
        "ows_ID": str(it.id),
        "ows_FileRef": "%d;#%s" % (it.id, it.ref),
        "ows_FileLeafRef": "%d;#%s" % (it.id, it.leaf),
        "ows_FileDirRef": "%d;#%s" % (it.id, it.parent),
        "ows_FSObjType": "%d;#%d" % (it.id, 1 if it.folder else 0),
        "ows_Created": it.created,
        "ows_Modified": it.created,
        "ows_UniqueId": "%d;#{%s}" % (it.id, uuid.uuid5(uuid.NAMESPACE_URL, "%d" % it.id)),
        "ows_owshiddenversion": str(it.version),
    }
    if not it.folder:
        attrs["ows_File_x0020_Size"] = "%d;#%d" % (it.id, len(it.content))
    for name, value in it.fields.items():
        if view_fields and name not in view_fields:
            continue
        attrs["ows_" + name] = format_value(site, name, value)
    return attrs


def envelope(body):
    # Reply prefixes on purpose unlike the usual "soap".
    return ("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<env:Envelope xmlns:env=\"%s\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><env:Body>%s</env:Body></env:Envelope>"
            % (SOAP_ENV, body)).encode("utf-8")


def fault_body(text, code):
    return ("<env:Fault><faultcode>env:Server</faultcode><faultstring>Exception of type "
            "'Microsoft.SharePoint.SoapServer.SoapServerException' was thrown.</faultstring><detail>"
            "<errorstring xmlns=\"%s\">%s</errorstring><errorcode xmlns=\"%s\">%s</errorcode></detail>"
            "</env:Fault>" % (SP_NS, escape(text), SP_NS, escape(code)))


REQUEST_LIMIT_PAGE = (b"<html><head><title>Maximum request length exceeded.</title></head><body>"
                      b"<h1>Server Error in '/' Application.</h1><h2><i>Maximum request length exceeded.</i></h2>"
                      b"<b>Exception Details: </b>System.Web.HttpException: Maximum request length exceeded."
                      b"</body></html>")


def plain_fault_body(text, code):
    """A fault of the ASP.NET web-service framework itself (before SharePoint's code runs)."""
    return "<env:Fault><faultcode>%s</faultcode><faultstring>%s</faultstring><detail/></env:Fault>" % (
        escape(code), escape(text))


def response(method, inner):
    return "<%sResponse xmlns=\"%s\">%s</%sResponse>" % (method, SP_NS, inner, method)


# ---------------------------------------------------------------- Webs

def webs_get_content_types(site, params, inj):
    rows = "".join("<ContentType Name=%s ID=%s Description=%s Scope=%s Version=\"0\" Group=\"QEL\"/>"
                   % (quoteattr(n), quoteattr(i), quoteattr(d), quoteattr("http://site" + site.path))
                   for n, i, d in site.content_types)
    return response("GetContentTypes", "<GetContentTypesResult><ContentTypes>%s</ContentTypes>"
                                       "</GetContentTypesResult>" % rows)


def field_definitions(node):
    """Method elements of a Fields parameter, each with its Field element."""
    out = []
    fields = child(node, "Fields")
    for m in (fields if fields is not None else []):
        if local(m.tag) != "Method":
            continue
        f = child(m, "Field")
        out.append((m.get("ID", ""), f))
    return out


def webs_update_columns(site, params, inj):
    results = []
    for mid, f in field_definitions(params.get("newFields")):
        if f is None:
            results.append((mid, "0x80070057", "Field definition missing.", ""))
            continue
        name = f.get("Name") or f.get("StaticName") or f.get("DisplayName") or ""
        if not name or not f.get("Type"):
            results.append((mid, "0x80070057", "A field needs a name and a type.", ""))
        elif name in site.columns or name in BUILTIN_FIELDS:
            results.append((mid, "0x80004005", "A duplicate field name \"%s\" was found." % name, ""))
        else:
            attrs = dict(f.attrib)
            attrs["ID"] = "{%s}" % uuid.uuid4()
            site.columns[name] = (f.get("Type"), attrs)
            results.append((mid, "0x00000000", "", "<Field Type=%s Name=%s DisplayName=%s ID=%s/>"
                            % (quoteattr(f.get("Type")), quoteattr(name), quoteattr(f.get("DisplayName", name)),
                               quoteattr(attrs["ID"]))))
    if inj and inj["kind"] == "error" and results:
        results[0] = (results[0][0], inj.get("code", "0x80004005"), inj.get("text", "injected"), "")
    new = "".join("<Method ID=%s><ErrorCode>%s</ErrorCode>%s%s</Method>"
                  % (quoteattr(mid), code, ("<ErrorText>%s</ErrorText>" % escape(text)) if text else "", field)
                  for mid, code, text, field in results)
    return response("UpdateColumns", "<UpdateColumnsResult><Results><NewFields>%s</NewFields><UpdateFields/>"
                                     "<DeleteFields/></Results></UpdateColumnsResult>" % new)


def webs_get_columns(site, params, inj):
    builtin = "".join("<Field ID=%s Type=%s Name=%s StaticName=%s DisplayName=%s/>"
                      % (quoteattr("{%s}" % uuid.uuid5(uuid.NAMESPACE_DNS, n)), quoteattr(t), quoteattr(n),
                         quoteattr(n), quoteattr(n)) for n, t in BUILTIN_FIELDS.items())
    own = "".join("<Field ID=%s Type=%s Name=%s StaticName=%s DisplayName=%s Group=%s/>"
                  % (quoteattr(a["ID"]), quoteattr(t), quoteattr(n), quoteattr(n),
                     quoteattr(a.get("DisplayName", n)), quoteattr(a.get("Group", ""))) for n, (t, a) in site.columns.items())
    return response("GetColumns", "<GetColumnsResult><Fields>%s%s</Fields></GetColumnsResult>" % (builtin, own))


def webs_web_url_from_page_url(site, params, inj):
    page = text_of(params.get("_method"), "pageUrl")
    split = urllib.parse.urlsplit(page)
    path = urllib.parse.unquote(split.path).rstrip("/")
    if not split.scheme or not (path == site.path or path.startswith(site.path + "/")):
        raise SoapFault("The page %s is not in a web of this server." % page, "0x82000001")
    web = "%s://%s%s" % (split.scheme, split.netloc, urllib.parse.quote(site.path))
    if site.web_url_slash:
        web += "/"
    return response("WebUrlFromPageUrl", "<WebUrlFromPageUrlResult>%s</WebUrlFromPageUrlResult>" % escape(web))


def lists_get_list_collection(site, params, inj):
    rows = "".join("<List ID=%s Title=%s DefaultViewUrl=%s BaseType=\"1\" ServerTemplate=\"101\"/>"
                   % (quoteattr(lib.id), quoteattr(lib.title), quoteattr("/" + lib.root + "/Forms/AllItems.aspx"))
                   for lib in site.lists)
    return response("GetListCollection", "<GetListCollectionResult><Lists>%s</Lists></GetListCollectionResult>" % rows)


def webs_create_content_type(site, params, inj):
    name = text_of(params.get("_method"), "displayName")
    parent = text_of(params.get("_method"), "parentType")
    if not name:
        raise SoapFault("The content type name cannot be empty.", "0x80131600")
    if any(n == name for n, _, _ in site.content_types):
        raise SoapFault("A content type with the name \"%s\" already exists on this site." % name, "0x80131600")
    if not any(i == parent for _, i, _ in site.content_types):
        raise SoapFault("The parent content type does not exist.", "0x80131600")
    for mid, f in field_definitions(params.get("newFields")):
        ref = f.get("Name") if f is not None else None
        if ref and site.column_type(ref) is None:
            raise SoapFault("Field \"%s\" is not a site column." % ref, "0x80131600")
    props = params.get("contentTypeProperties")
    ct = child(props, "ContentType")
    desc = ct.get("Description", "") if ct is not None else ""
    new_id = parent + "00" + uuid.uuid4().hex.upper()
    site.content_types.append((name, new_id, desc))
    return response("CreateContentType", "<CreateContentTypeResult>%s</CreateContentTypeResult>" % new_id)


# ---------------------------------------------------------------- Lists

def lists_get_list(site, params, inj):
    lib = site.library(text_of(params.get("_method"), "listName"))
    fields = "".join("<Field Type=%s Name=%s DisplayName=%s/>" % (quoteattr(t), quoteattr(n), quoteattr(n))
                     for n, (t, _) in site.columns.items())
    return response("GetList", "<GetListResult><List ID=%s Title=%s RootFolder=%s BaseType=\"1\" "
                               "ServerTemplate=\"101\" ItemCount=\"%d\"><Fields>%s</Fields></List></GetListResult>"
                    % (quoteattr(lib.id), quoteattr(lib.title), quoteattr("/" + lib.root), len(lib.items), fields))


def lists_get_list_content_types(site, params, inj):
    lib = site.library(text_of(params.get("_method"), "listName"))
    rows = "".join("<ContentType Name=%s ID=%s Description=\"\" Version=\"0\"/>" % (quoteattr(n), quoteattr(i))
                   for n, i in lib.content_types)
    return response("GetListContentTypes", "<GetListContentTypesResult><ContentTypes>%s</ContentTypes>"
                                           "</GetListContentTypesResult>" % rows)


def lists_apply_content_type(site, params, inj):
    m = params.get("_method")
    lib = site.library(text_of(m, "listName"))
    ct_id = text_of(m, "contentTypeId")
    match = [(n, i) for n, i, _ in site.content_types if i == ct_id]
    if not match:
        raise SoapFault("The content type does not exist.", "0x81020014")
    name = match[0][0]
    if any(n == name for n, _ in lib.content_types):
        raise SoapFault("A duplicate content type \"%s\" was found." % name, "0x81020014")
    lib.content_types.append((name, ct_id + "00" + uuid.uuid4().hex.upper()[:32]))
    return response("ApplyContentTypeToList",
                    "<ApplyContentTypeToListResult><Success/></ApplyContentTypeToListResult>")


def lib_content_type_ok(site, lib, name):
    return name in ("", "Document", "Folder") or any(n == name for n, _ in lib.content_types)


def caml_matches(site, lib, it, node):
    """True when the item passes a CAML Where condition (Eq, Neq, And, Or, BeginsWith)."""
    if node is None:
        return True
    op = local(node.tag)
    kids = [c for c in node]
    if op in ("And", "Or"):
        results = [caml_matches(site, lib, it, c) for c in kids]
        return all(results) if op == "And" else any(results)
    ref = child(node, "FieldRef")
    val = child(node, "Value")
    name = ref.get("Name") if ref is not None else ""
    want = (val.text or "") if val is not None else ""
    if name == "FileRef":
        have, want = it.ref, site.normalize(lib, want)
    elif name == "ID":
        have = str(it.id)
    elif name == "FSObjType":
        have = "1" if it.folder else "0"
    elif name == "FileLeafRef":
        have = it.leaf
    else:
        have = it.fields.get(name)
        if site.column_type(name) in ("Number", "Currency") and have is not None:
            try:
                have, want = float(have), float(want)
            except ValueError:
                pass
    if op == "Eq":
        return have == want
    if op == "Neq":
        return have != want
    if op == "BeginsWith":
        return isinstance(have, str) and have.startswith(want)
    if op == "IsNull":
        return have is None
    if op == "IsNotNull":
        return have is not None
    raise SoapFault("Unsupported query operator %s." % op, "0x80070057")


def lists_get_list_items(site, params, inj):
    m = params.get("_method")
    lib = site.library(text_of(m, "listName"))
    query = child(child(m, "query"), "Query")
    where = child(query, "Where")
    where_cond = where[0] if where is not None and len(where) else None
    vf = child(child(m, "viewFields"), "ViewFields")
    view_fields = [f.get("Name") for f in vf if local(f.tag) == "FieldRef"] if vf is not None else []
    limit_text = text_of(m, "rowLimit").strip()
    try:
        limit = int(limit_text) if limit_text else site.row_limit
    except ValueError:
        raise SoapFault("Invalid row limit.", "0x80070057")
    if limit <= 0:
        limit = site.row_limit
    qo = child(child(m, "queryOptions"), "QueryOptions")
    folder_text = text_of(qo, "Folder").strip()
    scope = child(qo, "ViewAttributes").get("Scope", "") if child(qo, "ViewAttributes") is not None else ""
    paging = child(qo, "Paging")
    after = 0
    if paging is not None and paging.get("ListItemCollectionPositionNext"):
        pos = urllib.parse.parse_qs(paging.get("ListItemCollectionPositionNext"))
        try:
            after = int(pos.get("p_ID", ["0"])[0])
        except ValueError:
            after = 0
    folder = site.normalize(lib, folder_text) if folder_text else lib.root
    if not lib.folder_exists(folder):
        raise SoapFault("The folder \"%s\" does not exist." % folder, "0x80070002")
    recursive = scope in ("Recursive", "RecursiveAll")
    rows = []
    for it in sorted(lib.items.values(), key=lambda x: x.id):
        in_scope = it.ref.startswith(folder + "/") if recursive else it.parent == folder
        if scope == "Recursive" and it.folder:
            in_scope = False
        if in_scope and it.id > after and caml_matches(site, lib, it, where_cond):
            rows.append(it)
    page, more = rows[:limit], len(rows) > limit
    next_attr = ""
    if more:
        next_attr = " ListItemCollectionPositionNext=%s" % quoteattr("Paged=TRUE&p_ID=%d" % page[-1].id)
    zrows = "".join("<z:row %s/>" % " ".join("%s=%s" % (k, quoteattr(v))
                                             for k, v in row_attributes(site, lib, it, view_fields).items())
                    for it in page)
    return response("GetListItems", "<GetListItemsResult><listitems %s><rs:data ItemCount=\"%d\"%s>%s</rs:data>"
                                    "</listitems></GetListItemsResult>" % (ROWSET_NS, len(page), next_attr, zrows))


def batch_method_result(site, lib, root_folder, method, keep_name=False):
    """One Method of an UpdateListItems batch: (error code, error text, item or None)."""
    cmd = method.get("Cmd", "")
    fields = {}
    for f in method:
        if local(f.tag) == "Field":
            fields[f.get("Name", "")] = f.text or ""
    if cmd == "New":
        if fields.get("FSObjType") != "1":
            return "0x81020030", "Items of a document library are added by uploading files.", None
        base = fields.get("BaseName", "").strip("/")
        if not base or leaf_refusal(base.rsplit("/", 1)[-1]) or any(c in base for c in "#%*:<>?\\|\""):
            return "0x81020073", leaf_refusal(base.rsplit("/", 1)[-1]) or NAME_REFUSED, None
        parent = root_folder
        ref = parent + "/" + base
        if lib.by_ref(ref) is not None:
            return ("0x8107090d", "A file or folder with the name %s already exists." % ref, None)
        if not lib.folder_exists(ref.rsplit("/", 1)[0]):
            return "0x8107026f", "The parent folder of %s does not exist." % ref, None
        ct = fields.get("ContentType", "")
        if not lib_content_type_ok(site, lib, ct):
            return "0x81020014", "The content type \"%s\" is not available in this list." % ct, None
        values = {k: v for k, v in fields.items() if site.column_type(k) is not None and k != "BaseName"}
        bad = check_values(site, values)
        if bad:
            return "0x81020014", bad, None
        return "0x00000000", "", lib.add(ref, True, values)
    if cmd in ("Delete", "Update"):
        try:
            item = lib.items.get(int(fields.get("ID", "")))
        except ValueError:
            item = None
        if "FileRef" in fields:
            by_ref = lib.by_ref(site.normalize(lib, fields["FileRef"]))
            if by_ref is None or item is None or by_ref is not item:
                item = None
        if item is None:
            return ("0x81020016", "Item does not exist. It may have been deleted by another user.", None)
        if cmd == "Delete":
            lib.delete(item)
            return "0x00000000", "", None
        if "owshiddenversion" in fields and fields["owshiddenversion"] != str(item.version):
            return ("0x81020015", "Save Conflict.\n\nYour changes conflict with those made concurrently by "
                    "another user. If you want your changes to be applied, click Back in your Web browser, "
                    "refresh the page, and resubmit your changes.", None)
        values = {k: v for k, v in fields.items()
                  if site.column_type(k) is not None and k not in ("BaseName", "FileLeafRef")}
        bad = check_values(site, values)
        if bad:
            return "0x81020014", bad, None
        leaf = fields.get("FileLeafRef") or fields.get("BaseName")
        if leaf is not None and leaf != item.leaf and not keep_name:
            if leaf_refusal(leaf):
                return "0x81020073", leaf_refusal(leaf), None
            code, text = lib.rename(item, leaf)
            if code:
                return code, text, None
        item.fields.update(values)
        item.version += 1
        return "0x00000000", "", item
    return "0x80070057", "The Cmd attribute \"%s\" is not valid." % cmd, None


def check_values(site, values):
    for name, value in values.items():
        if site.column_type(name) in ("Number", "Currency") and value != "":
            try:
                float(value)
            except ValueError:
                return "Invalid number value for the field %s." % name
    return ""


def lists_update_list_items(site, params, inj):
    m = params.get("_method")
    lib = site.library(text_of(m, "listName"))
    batch = child(child(m, "updates"), "Batch")
    if batch is None:
        raise SoapFault("The updates parameter holds no Batch.", "0x80070057")
    root = site.normalize(lib, batch.get("RootFolder", "")) if batch.get("RootFolder") else lib.root
    stop_on_error = batch.get("OnError", "Continue") == "Return"
    out = []
    failed = False
    for method in batch:
        if local(method.tag) != "Method":
            continue
        mid = "%s,%s" % (method.get("ID", ""), method.get("Cmd", ""))
        if failed:
            code, text, item = "0x80004005", "Operation was not run because an earlier one failed.", None
        elif inj and inj["kind"] == "error":
            code, text, item = inj.get("code", "0x81020014"), inj.get("text", "injected error"), None
            inj = None
        elif inj and inj["kind"] == "keepname" and method.get("Cmd") == "Update":
            code, text, item = batch_method_result(site, lib, root, method, keep_name=True)
            inj = None
        else:
            code, text, item = batch_method_result(site, lib, root, method)
        if code != "0x00000000" and stop_on_error:
            failed = True
        row = ""
        if item is not None:
            row = "<z:row %s/>" % " ".join("%s=%s" % (k, quoteattr(v))
                                           for k, v in row_attributes(site, lib, item, []).items())
        out.append("<Result ID=%s><ErrorCode>%s</ErrorCode>%s%s</Result>"
                   % (quoteattr(mid), code, ("<ErrorText>%s</ErrorText>" % escape(text)) if text else "", row))
    return response("UpdateListItems", "<UpdateListItemsResult><Results %s>%s</Results></UpdateListItemsResult>"
                    % (ROWSET_NS.replace("'", "\""), "".join(out)))


# ---------------------------------------------------------------- Copy

def find_library_for(site, path):
    for lib in site.lists:
        if path == lib.root or path.startswith(lib.root + "/"):
            return lib
    return None


def url_path(text):
    return urllib.parse.unquote(urllib.parse.urlsplit(text).path).strip("/")


def copy_into_items(site, params, inj):
    m = params.get("_method")
    dests = [d.text or "" for d in (child(m, "DestinationUrls") or []) if local(d.tag) == "string"]
    fields = {}
    flist = child(m, "Fields")
    for fi in (flist if flist is not None else []):
        if local(fi.tag) != "FieldInformation":
            continue
        name = fi.get("InternalName") or fi.get("DisplayName") or ""
        fields[name] = (fi.get("Type", ""), fi.get("Value", ""))
    try:
        content = base64.b64decode((text_of(m, "Stream") or "").encode("ascii"), validate=True)
    except (ValueError, UnicodeEncodeError):
        raise SoapFault("The stream is not valid base64.", "0x80070057")
    results = []
    for dest in dests:
        code, message = "Success", ""
        path = url_path(dest)
        lib = find_library_for(site, path)
        if inj and inj["kind"] == "error":
            code, message = inj.get("code", "Unknown"), inj.get("text", "injected error")
            inj = None
        elif "://" not in dest or lib is None or path == lib.root:
            code, message = "InvalidUrl", "The destination is not in a document library of this site."
        elif not lib.folder_exists(path.rsplit("/", 1)[0]):
            code, message = "DestinationInvalid", "The destination folder does not exist."
        elif leaf_refusal(path.rsplit("/", 1)[-1]):
            code, message = "DestinationInvalid", leaf_refusal(path.rsplit("/", 1)[-1])
        else:
            values = {}
            for name, (ftype, value) in fields.items():
                if name in ("FileLeafRef", "FileRef", "ID"):
                    continue
                kind = site.column_type(name)
                if kind is None:
                    continue      # unknown fields are dropped, as the service does
                if kind in ("Number", "Currency") and value != "":
                    try:
                        float(value)
                    except ValueError:
                        code, message = "Unknown", "Invalid value \"%s\" for field %s." % (value, name)
                        break
                values[name] = value
            ct = values.get("ContentType", "")
            if code == "Success" and not lib_content_type_ok(site, lib, ct):
                code, message = "Unknown", "The content type \"%s\" is not available in this list." % ct
            if code == "Success":
                old = lib.by_ref(path)
                if old is not None and old.folder:
                    code, message = "DestinationInvalid", "A folder of that name exists."
                elif old is not None:
                    old.fields, old.content = values, content
                    old.version += 1
                else:
                    lib.add(path, False, values, content)
        results.append("<CopyResult ErrorCode=%s%s DestinationUrl=%s/>"
                       % (quoteattr(code), (" ErrorMessage=%s" % quoteattr(message)) if message else "",
                          quoteattr(dest)))
    return response("CopyIntoItems", "<CopyIntoItemsResult>0</CopyIntoItemsResult><Results>%s</Results>"
                    % "".join(results))


def copy_into_items_local(site, params, inj):
    """Copies a document of the site, its content and fields, to each destination (a new item
    each, or the document there changed); the source must be a document."""
    m = params.get("_method")
    source = url_path(text_of(m, "SourceUrl"))
    dests = [d.text or "" for d in (child(m, "DestinationUrls") or []) if local(d.tag) == "string"]
    src_lib = find_library_for(site, source)
    src = src_lib.by_ref(source) if src_lib else None
    results = []
    for dest in dests:
        code, message = "Success", ""
        path = url_path(dest)
        lib = find_library_for(site, path)
        if inj and inj["kind"] == "error":
            code, message = inj.get("code", "Unknown"), inj.get("text", "injected error")
            inj = None
        elif src is None or src.folder:
            code, message = "SourceInvalid", "The source is not a document of this site."
        elif "://" not in dest or lib is None or path == lib.root:
            code, message = "InvalidUrl", "The destination is not in a document library of this site."
        elif not lib.folder_exists(path.rsplit("/", 1)[0]):
            code, message = "DestinationInvalid", "The destination folder does not exist."
        elif leaf_refusal(path.rsplit("/", 1)[-1]):
            code, message = "DestinationInvalid", leaf_refusal(path.rsplit("/", 1)[-1])
        else:
            old = lib.by_ref(path)
            if old is not None and old.folder:
                code, message = "DestinationInvalid", "A folder of that name exists."
            elif old is not None:
                old.fields, old.content = dict(src.fields), src.content
                old.version += 1
            else:
                lib.add(path, False, dict(src.fields), src.content)
        results.append("<CopyResult ErrorCode=%s%s DestinationUrl=%s/>"
                       % (quoteattr(code), (" ErrorMessage=%s" % quoteattr(message)) if message else "",
                          quoteattr(dest)))
    return response("CopyIntoItemsLocal", "<CopyIntoItemsLocalResult>0</CopyIntoItemsLocalResult><Results>%s</Results>"
                    % "".join(results))


def copy_get_item(site, params, inj):
    url = text_of(params.get("_method"), "Url")
    path = url_path(url)
    lib = find_library_for(site, path)
    it = lib.by_ref(path) if lib else None
    if it is None or it.folder:
        raise SoapFault("The file %s does not exist." % url, "0x80070002")
    # The item's own fields with its columns, as the service lists them.
    own = [("ID", "Counter", str(it.id)), ("owshiddenversion", "Integer", str(it.version)),
           ("FileLeafRef", "File", it.leaf), ("FileRef", "Lookup", "%d;#%s" % (it.id, it.ref)),
           ("File_x0020_Size", "Lookup", "%d;#%d" % (it.id, len(it.content))), ("Modified", "DateTime", it.created)]
    own += [(n, site.column_type(n) or "Text", format_value(site, n, v)) for n, v in it.fields.items()]
    fields = "".join("<FieldInformation Type=%s DisplayName=%s InternalName=%s Id=%s Value=%s/>"
                     % (quoteattr(t), quoteattr(n), quoteattr(n), quoteattr(str(uuid.uuid5(uuid.NAMESPACE_DNS, n))),
                        quoteattr(v)) for n, t, v in own)
    return response("GetItem", "<GetItemResult>0</GetItemResult><Fields>%s</Fields><Stream>%s</Stream>"
                    % (fields, base64.b64encode(it.content).decode("ascii")))


SERVICES = {
    "webs.asmx": {"GetContentTypes": webs_get_content_types, "GetColumns": webs_get_columns,
                  "UpdateColumns": webs_update_columns, "WebUrlFromPageUrl": webs_web_url_from_page_url,
                  "CreateContentType": webs_create_content_type},
    "lists.asmx": {"GetList": lists_get_list, "GetListCollection": lists_get_list_collection, "GetListContentTypes": lists_get_list_content_types,
                   "ApplyContentTypeToList": lists_apply_content_type, "GetListItems": lists_get_list_items,
                   "UpdateListItems": lists_update_list_items},
    "copy.asmx": {"CopyIntoItems": copy_into_items, "CopyIntoItemsLocal": copy_into_items_local,
                  "GetItem": copy_get_item},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QelSharePointPeer/1.0"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out as two writes: without this the body waits for the
        # client's delayed acknowledgement of the headers (40 ms a reply).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def reply(self, status, body, ctype="text/xml; charset=utf-8", extra=None, truncate=False):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if truncate:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def authorized(self):
        users = self.server.users
        if not users:
            return "anonymous"
        auth = self.headers.get("Authorization", "")
        if not auth.lower().startswith("basic "):
            return None
        try:
            user, _, password = base64.b64decode(auth[6:].strip()).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            return None
        return user if users.get(user.lower()) == password else None

    def do_GET(self):
        site = self.server.site
        split = urllib.parse.urlsplit(self.path)
        if split.path == "/_control/dump":
            with site.lock:
                data = {"items": [dict(list=lib.title, id=it.id, ref=it.ref, folder=it.folder, fields=it.fields,
                                       size=len(it.content), sha256=hashlib.sha256(it.content).hexdigest(),
                                       version=it.version)
                                  for lib in site.lists for it in sorted(lib.items.values(), key=lambda x: x.id)],
                        "log": site.log,
                        "columns": {n: t for n, (t, _) in site.columns.items()},
                        "types": [dict(name=n, id=i) for n, i, _ in site.content_types],
                        "paused": [m for m, _ in site.paused],
                        "listTypes": {lib.title: [n for n, _ in lib.content_types] for lib in site.lists}}
            return self.reply(200, json.dumps(data).encode(), "application/json")
        if split.path == "/_control/store":
            # What a client sees of the store, in a stable order: every item's ID, path, fields and
            # content digest (not its version, which a change that is undone raises).
            with site.lock:
                items = sorted((dict(id=it.id, ref=it.ref, folder=it.folder, fields=it.fields, size=len(it.content),
                                     sha256=hashlib.sha256(it.content).hexdigest())
                                for lib in site.lists for it in lib.items.values()), key=lambda i: i["ref"])
            return self.reply(200, json.dumps(items, sort_keys=True).encode(), "application/json")
        if split.path == "/_control/paused":
            with site.lock:
                return self.reply(200, json.dumps([m for m, _ in site.paused]).encode(), "application/json")
        if split.path == "/_control/file":
            ref = urllib.parse.parse_qs(split.query).get("ref", [""])[0].strip("/")
            with site.lock:
                for lib in site.lists:
                    it = lib.by_ref(ref)
                    if it is not None and not it.folder:
                        return self.reply(200, it.content, "application/octet-stream")
            return self.reply(404, b"no such document", "text/plain")
        self.reply(405, b"", "text/plain", {"Allow": "POST"})

    def do_POST(self):
        site = self.server.site
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.path.startswith("/_control/"):
            return self.control(site, body)
        if site.max_request and length > site.max_request:
            with site.lock:
                site.log.append({"path": self.path, "size": length, "status": 500, "method": "", "limit": True})
            return self.reply(500, REQUEST_LIMIT_PAGE, "text/html; charset=utf-8")
        user = self.authorized()
        if user is None:
            return self.reply(401, b"401 UNAUTHORIZED", "text/plain", {"WWW-Authenticate": "Basic realm=\"qel\""})
        service = self.path.rsplit("/", 1)[-1].lower()
        prefix = site.path + "/_vti_bin/"
        action = self.headers.get("SOAPAction", "").strip().strip('"')
        method = action[len(SP_NS):] if action.startswith(SP_NS) else ""
        # The services answer below every path of the server; this one web's data only
        # below its own path, WebUrlFromPageUrl anywhere.
        web_path = urllib.parse.unquote(self.path.split("?", 1)[0]).rsplit("/_vti_bin/", 1)[0]
        anywhere = method == "WebUrlFromPageUrl" and "/_vti_bin/" in self.path
        if not anywhere and (web_path.lower() != site.path.lower() or service not in SERVICES):
            return self.reply(404, b"404 NOT FOUND", "text/plain")
        if service not in SERVICES:
            return self.reply(404, b"404 NOT FOUND", "text/plain")
        ctype = self.headers.get("Content-Type", "")
        entry = {"service": service, "method": method, "action": action, "user": user, "contentType": ctype,
                 "size": len(body), "path": self.path}
        with site.lock:
            inj = None
            for i in site.injections:
                if i["method"] == method and (not i.get("match") or i["match"].encode("utf-8") in body):
                    i["left"] -= 1
                    if i["left"] == 0 and inj is None:
                        inj = i
            if inj:
                site.injections.remove(inj)
                if int(inj.get("times", 1)) > 1:   # acts on the next matching calls too
                    site.injections.append(dict(inj, times=int(inj["times"]) - 1, left=1))
            delay = site.delay
        if delay:
            time.sleep(delay)
        if inj and inj["kind"] == "cut":
            # The connection closes before the call is looked at: nothing was carried out.
            with site.lock:
                site.log.append(dict(entry, status=0, cut=True))
            self.close_connection = True
            return
        if inj and inj["kind"] == "pause":
            release = threading.Event()
            with site.lock:
                site.paused.append((method, release))
            release.wait(float(inj.get("seconds", 2)))
            with site.lock:
                site.paused.remove((method, release))
        with site.lock:
            try:
                status, out = self.dispatch(site, service, method, ctype, body, entry, inj)
            except SoapFault as f:
                status, out = 500, envelope((plain_fault_body if f.plain else fault_body)(f.text, f.code))
            entry["status"] = status
            site.log.append(entry)
        if inj and inj["kind"] == "drop":
            self.close_connection = True
            return
        if inj and inj["kind"] == "slow":
            time.sleep(float(inj.get("seconds", 2)))
        if inj and inj["kind"] == "status":
            return self.reply(int(inj.get("status", 503)), b"injected", "text/plain")
        self.reply(status, out, truncate=bool(inj and inj["kind"] == "truncate"))

    def dispatch(self, site, service, method, ctype, body, entry, inj):
        if not ctype.lower().startswith("text/xml"):
            return 415, b""
        if method not in SERVICES[service] or method in site.without:
            raise SoapFault("Server did not recognize the value of HTTP Header SOAPAction: %s." % entry["action"],
                            "soap:Client", plain=True)
        if b"<!DOCTYPE" in body or b"<!ENTITY" in body:
            raise SoapFault("Documents with a DTD are not accepted.", "0x80070057")
        try:
            root = ET.fromstring(body)
        except ET.ParseError as e:
            raise SoapFault("The request is not well-formed XML: %s" % e, "0x80070057")
        if root.tag != "{%s}Envelope" % SOAP_ENV:
            raise SoapFault("The request is not a SOAP 1.1 envelope.", "0x80070057")
        body_el = child(root, "Body")
        m = body_el[0] if body_el is not None and len(body_el) else None
        if m is None or m.tag != "{%s}%s" % (SP_NS, method):
            raise SoapFault("The body element does not match the SOAPAction.", "0x80070057")
        params = {"_method": m}
        for p in m:
            if p.tag.startswith("{%s}" % SP_NS):
                params[local(p.tag)] = p
            else:
                raise SoapFault("Parameter %s is not in the service namespace." % p.tag, "0x80070057")
        entry["params"] = {k: (v.text or "")[:200] if len(v) == 0 else ET.tostring(v, encoding="unicode")[:4000]
                           for k, v in params.items() if k not in ("_method", "Stream")}
        if inj and inj["kind"] == "reply":
            return int(inj.get("status", 200)), envelope(inj.get("body", ""))
        if inj and inj["kind"] == "fault":
            raise SoapFault(inj.get("text", "injected fault"), inj.get("code", "0x81020014"))
        handler = SERVICES[service][method]
        if inj and inj["kind"] == "error" and method not in ("UpdateListItems", "UpdateColumns", "CopyIntoItems",
                                                                     "CopyIntoItemsLocal"):
            raise SoapFault(inj.get("text", "injected error"), inj.get("code", "0x81020014"))
        return 200, envelope(handler(site, params, inj if inj and inj["kind"] in ("error", "keepname") else None))

    def control(self, site, body):
        with site.lock:
            if self.path == "/_control/reset":
                site.log.clear()
                site.injections.clear()
                for _, release in site.paused:
                    release.set()
            elif self.path == "/_control/config":
                config = json.loads(body or b"{}")
                site.max_request = int(config.get("maxRequest", site.max_request))
                site.delay = float(config.get("delay", site.delay))
                site.web_url_slash = bool(config.get("webUrlSlash", site.web_url_slash))
                site.without = set(config.get("without", site.without))
            elif self.path == "/_control/inject":
                spec = json.loads(body or b"{}")
                spec["left"] = int(spec.get("nth", 1))
                site.injections.append(spec)
            else:
                return self.reply(404, b"", "text/plain")
        self.reply(200, b"{}", "application/json")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--port-file", default="")
    ap.add_argument("--site", default="/sites/qel")
    ap.add_argument("--list", action="append", default=[])
    ap.add_argument("--user", action="append", default=[])
    ap.add_argument("--row-limit", type=int, default=100)
    args = ap.parse_args()
    lists = []
    for spec in args.list or ["Documents=Shared Documents"]:
        title, _, url_name = spec.partition("=")
        lists.append((title, url_name or title))
    site = Site(args.site, lists)
    site.row_limit = args.row_limit
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.port_file:
        # Port 0: the system's free port, told to the fixture once it is listening.
        with open(args.port_file + ".part", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(args.port_file + ".part", args.port_file)
    server.site = site
    server.users = {}
    for spec in args.user:
        name, _, password = spec.partition(":")
        server.users[name.lower()] = password
    server.serve_forever()


if __name__ == "__main__":
    main()
