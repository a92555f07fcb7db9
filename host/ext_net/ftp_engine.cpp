// The FTP file engine on libcurl.
#include "host/ftp/ftp_engine.h"
#include "common/plain_text.h"
#include "common/percent_encode.h"
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include "host/core/extension_objects.h"
#include "host/core/interrupt_cleanup.h"
#include "host/core/process_identity.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/net_shared/curl_transfer.h"

namespace qelftp {
namespace {


struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};


bool unsafe(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::string escapeSegment(std::string_view s) {
    return pubPercentEncoded(s, [](unsigned char c) { return pubUnreserved(c) || (c && std::strchr("!$&'()*+,;=:@", c)); });
}

// ftp://host:port/ + escaped path; an absolute path starts at the server's root.
std::string urlOf(const FtpSettings& s, std::string_view path, bool asDirectory) {
    std::string url = "ftp://" + s.host;
    if (s.port > 0) url += ":" + std::to_string(s.port);
    url += "/";
    if (!path.empty() && path[0] == '/') {
        url += "%2F";
        path.remove_prefix(1);
    }
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) url += escapeSegment(path.substr(start, end - start)) + (end < path.size() ? "/" : "");
        start = end + 1;
    }
    if (asDirectory && url.back() != '/') url += "/";
    return url;
}

std::string joinPath(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (name.empty()) return dir;
    if (!name.empty() && name[0] == '/') return std::string(name);
    return dir + (dir.back() == '/' ? "" : "/") + std::string(name);
}

Journal* traceJournal() {
    qelhost::HostRuntime* rt = qelhost::currentRuntime();
    if (!rt || !rt->control() || !rt->control()->kernel) return nullptr;
    return rt->control()->kernel->journalParent;
}

// The address curl last tried to connect to ("127.0.0.1:40123"), on this thread.
thread_local std::string t_lastTried;
// The commands the current exchange of this thread sent, by their word ("PWD", "RNFR").
thread_local std::vector<std::string> t_sent;

// Commands that change nothing on the server (RNFR alone renames nothing; a new connection
// forgets it): an exchange whose connection was lost after these alone is sent again.
bool changesNothing(const std::string& word) {
    static const char* const kWords[] = {"USER", "PASS", "ACCT", "PWD",  "XPWD", "CWD",  "XCWD", "CDUP", "EPSV", "PASV",
                                         "EPRT", "PORT", "TYPE", "MODE", "STRU", "NLST", "LIST", "MLSD", "MLST", "SIZE",
                                         "MDTM", "REST", "RETR", "SYST", "FEAT", "OPTS", "NOOP", "STAT", "RNFR", "QUIT",
                                         "AUTH", "PBSZ", "PROT"};
    return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return word == w; });
}

bool sent(const char* word) { return std::find(t_sent.begin(), t_sent.end(), word) != t_sent.end(); }

int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (type == CURLINFO_HEADER_OUT) {
        std::string word = line.substr(0, line.find(' '));
        for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        t_sent.push_back(std::move(word));
    }
    // "  Trying 127.0.0.1:40123...": a failed connection is named by where it went.
    if (type == CURLINFO_TEXT && line.rfind("  Trying ", 0) == 0) {
        t_lastTried = line.substr(9, std::min<size_t>(line.find("...") == std::string::npos ? line.size() : line.find("..."), 120) - 9);
    }
    auto* s = static_cast<const FtpSettings*>(user);
    Journal* j = s->debug ? traceJournal() : nullptr;
    if (!j || j->stamp != kJournalStamp || !j->log) return 0;
    if (line.rfind("PASS ", 0) == 0) line = "PASS [redacted]";
    if (s->password.size() >= 2)
        for (size_t at; (at = line.find(s->password)) != std::string::npos;) line.replace(at, s->password.size(), "[redacted]");
    line.insert(0, type == CURLINFO_HEADER_OUT ? "> " : type == CURLINFO_HEADER_IN ? "< " : "* ");
    Insertion ins = insText(line.data(), static_cast<int64_t>(line.size()));
    j->log(j, 1, VX_N_FTP_TRACE, &ins, 1);
    return 0;
}

StatusCode mapError(CURLcode rc) {
    switch (rc) {
        case CURLE_OK: return 0;
        case CURLE_LOGIN_DENIED: return VX_E_FTP_LOGIN;
        case CURLE_REMOTE_FILE_NOT_FOUND: case CURLE_REMOTE_ACCESS_DENIED: case CURLE_FTP_COULDNT_RETR_FILE:
            return VX_E_NOT_FOUND;
        case CURLE_QUOTE_ERROR: case CURLE_UPLOAD_FAILED: return VX_E_FTP_COMMAND;
        case CURLE_WRITE_ERROR: case CURLE_READ_ERROR: return VX_E_IO;
        default: return VX_E_FTP_TRANSFER;
    }
}

// A connection that failed to another port than the server's own: the data connection the
// server named (PASV, EPSV). Said as such, never taken for the file's; empty for any other.
std::string dataConnectionCause(const FtpSettings& s, CURLcode rc) {
    std::string tried = t_lastTried;
    size_t colon = tried.rfind(':');
    if (rc != CURLE_COULDNT_CONNECT || colon == std::string::npos ||
        tried.substr(colon + 1) == std::to_string(s.port > 0 ? s.port : 21))
        return {};
    // curl's own text names the server's port, not the one it failed to reach.
    return "the FTP data connection to " + tried + " could not be used: nothing took the connection";
}

constexpr int kConnectionTries = 3;

// A transfer under the stall watch: nothing moving for the stall time ends it. A connection or
// transfer that fails is named by its cause, as HTTP names it ("Failed to connect to HOST port N
// after 0 ms: Couldn't connect to server"); *rcOut gets curl's code and *causeOut that cause.
// A connection lost after commands that change nothing (a reply to PWD, CWD, EPSV, TYPE, NLST or
// RNFR that never came) is no answer: the exchange goes again on a new connection, `restart`
// first making its sink empty.
StatusCode perform(CURL* curl, const FtpSettings& s, CURLcode* rcOut = nullptr, std::string* causeOut = nullptr,
                   const std::function<void()>& restart = {}) {
    for (int attempt = 1;; ++attempt) {
        bool stalled = false;
        t_lastTried.clear();
        t_sent.clear();
        char why[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, why);
        CURLcode rc = qelnet::curlPerformWatched(curl, &stalled);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        if (rcOut) *rcOut = rc;
        if (stalled) return VX_E_NET_STALLED;
        const StatusCode st = mapError(rc);
        if (st != VX_E_FTP_TRANSFER) return st;
        if (attempt < kConnectionTries && std::all_of(t_sent.begin(), t_sent.end(), changesNothing)) {
            if (restart) restart();
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
            continue;
        }
        std::string cause = dataConnectionCause(s, rc);
        if (cause.empty()) cause = why[0] ? why : curl_easy_strerror(rc);
        if (causeOut) *causeOut = cause;
        qelhost::failureDetail(st, cause);
        return st;
    }
}

// What a command's own reply carries (the size and ranges curl writes for a file it was asked
// nothing of) goes nowhere: curl would write it to standard output.
size_t toNowhere(char*, size_t size, size_t n, void*) { return size * n; }

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

CurlPtr easyFor(const FtpSettings& s, const std::string& url) {
    static CurlInit init;
    CurlPtr c(curl_easy_init(), &curl_easy_cleanup);
    if (!c) return c;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, s.user.empty() ? "anonymous" : s.user.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(c.get(), CURLOPT_TRANSFERTEXT, 0L);
    // Always watched (traced only with DEBUG): a failed connection is named by where it went.
    curl_easy_setopt(c.get(), CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c.get(), CURLOPT_DEBUGFUNCTION, &debugCallback);
    curl_easy_setopt(c.get(), CURLOPT_DEBUGDATA, &s);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &toNowhere);
    return c;
}

size_t toFile(char* data, size_t size, size_t n, void* user) {
    return std::fwrite(data, size, n, static_cast<FILE*>(user)) * size;
}
// A stop signal kept while a publish uploads ends the upload: it then fails, and the file stored
// before stays as it was.
size_t fromFile(char* data, size_t size, size_t n, void* user) {
    if (qelhost::stopPending() != 0) return CURL_READFUNC_ABORT;
    return std::fread(data, size, n, static_cast<FILE*>(user)) * size;
}
size_t toString(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

struct FtpFile : HostFile {
    uint64_t magic = 0x46545046494c4531ull;
    FtpSettings settings;
    std::string name;
    FILE* spool = nullptr;
    bool writing = false;
    StatusCode failed = 0;
};

StatusCode fileRead(HostFile* self, void* buffer, int32_t capacity, int32_t* outLength) {
    auto* f = static_cast<FtpFile*>(self);
    if (outLength) *outLength = 0;
    if (f->writing || !f->spool || capacity <= 0) return VX_E_BAD_ARGUMENT;
    size_t n = std::fread(buffer, 1, static_cast<size_t>(capacity), f->spool);
    if (outLength) *outLength = static_cast<int32_t>(n);
    if (n == 0) return std::ferror(f->spool) ? VX_E_IO : VX_S_END_OF_DATA;
    return 0;
}
StatusCode fileWrite(HostFile* self, const void* data, int32_t length) {
    auto* f = static_cast<FtpFile*>(self);
    if (!f->writing || !f->spool || length < 0) return VX_E_BAD_ARGUMENT;
    if (length && std::fwrite(data, 1, static_cast<size_t>(length), f->spool) != static_cast<size_t>(length)) {
        f->failed = VX_E_IO;
        return VX_E_IO;
    }
    return 0;
}

StatusCode checkSettings(const FtpSettings& s) {
    if (s.host.empty()) return VX_E_FTP_OPTION;
    for (const std::string* v : {&s.host, &s.user, &s.password, &s.directory, &s.command})
        if (unsafe(*v)) return VX_E_FTP_OPTION;
    if (s.host.find_first_of("/@:?# ") != std::string::npos) return VX_E_FTP_OPTION;
    return 0;
}

// VX_E_NOT_FOUND for a file that is not there, naming an upload to it that waits beside it.
StatusCode missing(const FtpSettings& s, std::string_view file);

}  // namespace

StatusCode settingsFromOptions(const FileOption* first, FtpSettings& out) {
    for (const FileOption* o = first; o; o = o->next) {
        std::string name(o->name ? o->name : "", static_cast<size_t>(o->nameLength > 0 ? o->nameLength : 0));
        std::string value(o->value ? o->value : "", static_cast<size_t>(o->value && o->valueLength > 0 ? o->valueLength : 0));
        if (name == "HOST") out.host = value;
        else if (name == "USER") out.user = value;
        else if (name == "PASS") { pubWipe(out.password); out.password = value; }
        else if (name == "CD") out.directory = value;
        else if (name == "RCMD") out.command = value;
        else if (name == "DEBUG") out.debug = true;
        else if (name == "RECFM") out.streamRecords = value != "V";
        else if (name == "PORT") {
            size_t start = value.find_first_not_of(' ');
            char* end = nullptr;
            long p = start == std::string::npos ? -1 : std::strtol(value.c_str() + start, &end, 10);
            if (p <= 0 || p > 65535 || (end && *end)) return VX_E_FTP_OPTION;
            out.port = static_cast<int32_t>(p);
        } else if (name == "DIR" || name == "NONBYTE") {
            // listing and byte-stream hints: our engine needs neither
        } else {
            return VX_E_FTP_OPTION;
        }
        pubWipe(value);
    }
    return checkSettings(out);
}

bool isFtpFile(const HostFile* file) {
    return file && static_cast<const FtpFile*>(file)->magic == 0x46545046494c4531ull;
}

StatusCode openFile(const FtpSettings& s, std::string_view name, const FileOpenBlock* block, HostFile** out) {
    *out = nullptr;
    if (StatusCode st = checkSettings(s)) return st;
    if (unsafe(name)) return VX_E_FTP_OPTION;
    if (!s.command.empty()) {
        // Run the command after login on the server's root; nothing is transferred.
        CurlPtr c = easyFor(s, urlOf(s, "", true));
        if (!c) return VX_E_NOMEM;
        curl_slist* cmds = curl_slist_append(nullptr, s.command.c_str());
        curl_easy_setopt(c.get(), CURLOPT_QUOTE, cmds);
        curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
        StatusCode st = perform(c.get(), s);
        curl_slist_free_all(cmds);
        return st;
    }
    if (name.empty()) return VX_E_FTP_OPTION;
    int32_t access = block ? (block->mode & 3) : 1;
    auto f = std::make_unique<FtpFile>();
    f->read = &fileRead;
    f->write = &fileWrite;
    f->reserved2 = nullptr;
    f->recordLength = block && block->recordLength > 0 ? block->recordLength : 8092;
    f->dataForm = kFileFormBinary;
    f->settings = s;
    f->name = std::string(name);
    f->spool = std::tmpfile();
    if (!f->spool) return VX_E_IO;
    if (access == 1) {
        CurlPtr c = easyFor(s, urlOf(s, joinPath(s.directory, name), false));
        if (!c) { std::fclose(f->spool); return VX_E_NOMEM; }
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &toFile);
        curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, f->spool);
        FILE* spool = f->spool;
        auto emptied = [spool] {
            std::rewind(spool);
            if (::ftruncate(::fileno(spool), 0) != 0) std::clearerr(spool);
        };
        if (StatusCode st = perform(c.get(), s, nullptr, nullptr, emptied)) {
            std::fclose(f->spool);
            return st == VX_E_NOT_FOUND ? missing(s, name) : st;
        }
        std::rewind(f->spool);
    } else {
        f->writing = true;
    }
    *out = f.release();
    return 0;
}

namespace {

// Commands run on the server after login, one session (paths from the login folder or absolute).
StatusCode runCommands(const FtpSettings& s, const std::vector<std::string>& commands) {
    CurlPtr c = easyFor(s, urlOf(s, "", true));
    if (!c) return VX_E_NOMEM;
    curl_slist* list = nullptr;
    for (const std::string& command : commands) list = curl_slist_append(list, command.c_str());
    curl_easy_setopt(c.get(), CURLOPT_QUOTE, list);
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
    StatusCode st = perform(c.get(), s);
    curl_slist_free_all(list);
    return st;
}

// Own names beside NAME: ".NAME.partPID-N-MACHINE" while the upload goes,
// ".NAME.wholePID-N-MACHINE" once it is all there and NAME is about to be deleted (a server that
// will not rename over a file): the record a later upload to NAME finds when a stop came in
// between. MACHINE tells this machine and PID namespace from another (0: not known).
std::string ownName(std::string_view name, const char* role) {
    static std::atomic<unsigned> counter{0};
    char tag[64];
    std::snprintf(tag, sizeof tag, ".%s%u-%u-%u", role, static_cast<unsigned>(::getpid()), ++counter,
                  static_cast<unsigned>(qelhost::machineNumber()));
    return "." + std::string(name) + tag;
}

// An own name beside NAME: its writer's process number, and whether that writer is of this
// machine and PID namespace (names of older builds, ".NAME.partPID-N", are no one's here).
struct OwnName {
    long pid = 0;   // 0: not an own name
    bool here = false;
};

bool digitsOnly(std::string_view text) {
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

OwnName ownNameOf(std::string_view own, std::string_view name, const char* role) {
    std::string prefix = "." + std::string(name) + "." + role;
    if (own.substr(0, prefix.size()) != prefix) return {};
    std::string_view rest = own.substr(prefix.size());
    // Only the names this engine makes: digits between the dashes (a name from the listing
    // goes into commands).
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !digitsOnly(rest.substr(0, dash)) || dash > 9) return {};
    std::string_view after = rest.substr(dash + 1);
    size_t second = after.find('-');
    if (!digitsOnly(after.substr(0, second))) return {};
    if (second != std::string_view::npos && !digitsOnly(after.substr(second + 1))) return {};
    OwnName o;
    o.pid = std::stol(std::string(rest.substr(0, dash)));
    const uint32_t machine = qelhost::machineNumber();
    o.here = second != std::string_view::npos && machine != 0 &&
             std::stoull(std::string(after.substr(second + 1))) == machine;
    return o;
}

// A writer of this machine and PID namespace that has ended: its own names are nobody's.
bool writerGone(const OwnName& o) {
    return o.here && o.pid > 1 && ::kill(static_cast<pid_t>(o.pid), 0) != 0 && errno == ESRCH;
}

// The size the server gives for a file; -1 when it has none (or cannot be asked).
int64_t remoteSize(const FtpSettings& s, const std::string& path) {
    CurlPtr c = easyFor(s, urlOf(s, path, false));
    if (!c) return -1;
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
    if (perform(c.get(), s) != 0) return -1;
    curl_off_t size = -1;
    curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    return static_cast<int64_t>(size);
}

struct Place {
    std::string folder, name, path, part, shown;
    std::string refused;   // the command the server refused, as the failure names it
    int64_t size = 0;   // the new file's bytes
};

// Where a file of the settings' folder is: its path, folder and name, and the URL a person reads
// (the path as given, not escaped).
Place placeOf(const FtpSettings& s, std::string_view file) {
    Place p;
    p.path = joinPath(s.directory, file);
    size_t slash = p.path.rfind('/');
    p.folder = slash == std::string::npos ? std::string() : p.path.substr(0, slash + 1);
    p.name = slash == std::string::npos ? p.path : p.path.substr(slash + 1);
    p.shown = "ftp://" + s.host + (s.port > 0 ? ":" + std::to_string(s.port) : "") +
              (p.path.empty() || p.path[0] != '/' ? "/" : "") + p.path;
    return p;
}

bool listed(const std::vector<std::string>& names, const std::string& one) {
    return std::find(names.begin(), names.end(), one) != names.end();
}

// `from` took NAME: NAME is listed and `from` is not.
bool renamed(const FtpSettings& s, const Place& p, const std::string& from) {
    std::vector<std::string> names;
    if (listDirectory(s, p.folder, names) != 0) return false;
    return !listed(names, from.substr(p.folder.size())) && listed(names, p.name);
}

// What stopped uploads to NAME left beside it, put right: a whole new file whose writer ended
// takes NAME's place when NAME is gone (its writer had deleted the old one), else it goes; a
// part file whose writer ended goes. A whole file that cannot take NAME's place is the only
// copy of its package and stays where it is: true when one stays.
bool repairBeside(const FtpSettings& s, const Place& p) {
    std::vector<std::string> names;
    if (listDirectory(s, p.folder, names) != 0) return false;
    bool nameThere = listed(names, p.name), left = false;
    for (const std::string& own : names) {
        if (own == p.part) continue;
        const std::string path = p.folder + own;
        if (writerGone(ownNameOf(own, p.name, "whole"))) {
            if (nameThere) runCommands(s, {"DELE " + path});
            else if (runCommands(s, {"RNFR " + path, "RNTO " + p.path}) == 0 || renamed(s, p, path)) nameThere = true;
            else left = true;
        } else if (writerGone(ownNameOf(own, p.name, "part"))) {
            runCommands(s, {"DELE " + path});
        }
    }
    return left;
}

// NAME holds the new file now: it is there with the new file's size and `from` is gone.
bool inPlace(const FtpSettings& s, const Place& p, const std::string& from) {
    return renamed(s, p, from) && remoteSize(s, p.path) == p.size;
}

// A server that will not rename over a file: the part becomes the whole file (the record of a
// stop from here on), NAME is deleted, the whole file renamed to NAME. A stop signal waits for
// the end; what cannot be finished is named. Each answer that does not come is read back.
StatusCode replaceByDeletion(const FtpSettings& s, Place& p) {
    qelhost::holdStops();
    struct Release {
        ~Release() { qelhost::releaseStops(); }
    } release;
    const std::string whole = p.folder + ownName(p.name, "whole");
    if (runCommands(s, {"RNFR " + p.folder + p.part, "RNTO " + whole}) != 0) {
        std::vector<std::string> names;
        if (listDirectory(s, p.folder, names) != 0 || !listed(names, whole.substr(p.folder.size()))) {
            if (runCommands(s, {"DELE " + p.folder + p.part}) != 0) p.shown += "; the partial upload " + p.part + " is left";
            p.refused = "RNFR/RNTO of " + p.part + " to " + whole.substr(p.folder.size());
            return VX_E_FTP_COMMAND;
        }
    }
    if (runCommands(s, {"DELE " + p.path}) != 0) {
        std::vector<std::string> names;
        if (listDirectory(s, p.folder, names) != 0 || listed(names, p.name)) {
            // NAME stays as it was; the new file goes.
            if (runCommands(s, {"DELE " + whole}) != 0) p.shown += "; the new file is left as " + whole;
            p.refused = "DELE of " + p.name + " (it will not rename over a file)";
            return VX_E_FTP_COMMAND;
        }
    }
    if (runCommands(s, {"RNFR " + whole, "RNTO " + p.path}) == 0 || inPlace(s, p, whole)) return 0;
    p.shown += " was removed; the new file is " + whole + ", and the next upload to it puts that in its place";
    p.refused = "RNFR/RNTO of " + whole.substr(p.folder.size()) + " to " + p.name;
    return VX_E_FTP_COMMAND;
}

// The part of an upload that failed goes; one the server keeps is named.
void removePart(const FtpSettings& s, Place& p) {
    if (runCommands(s, {"DELE " + p.folder + p.part}) == 0) return;
    std::vector<std::string> names;
    const bool read = listDirectory(s, p.folder, names) == 0;
    if (read && !listed(names, p.part)) return;
    p.shown += "; the partial upload " + p.part + (read ? " is left" : " may be left");
}

// The spool goes up under a name of its own in the file's folder and is renamed over the file
// once complete: the file keeps its old bytes until then, whatever breaks. A server that will
// not rename over a file gets the old one deleted first, only once the new one is all there.
// A rename whose answer did not come is read back before anything else is decided.
StatusCode upload(FtpFile& f) {
    const FtpSettings& s = f.settings;
    Place p = placeOf(s, f.name);
    p.part = ownName(p.name, "part");
    std::fseek(f.spool, 0, SEEK_END);
    p.size = static_cast<int64_t>(std::ftell(f.spool));
    std::rewind(f.spool);
    CurlPtr c = easyFor(s, urlOf(s, p.folder + p.part, false));
    if (!c) return VX_E_NOMEM;
    curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, &fromFile);
    curl_easy_setopt(c.get(), CURLOPT_READDATA, f.spool);
    CURLcode rc = CURLE_OK;
    std::string cause;
    StatusCode st = perform(c.get(), s, &rc, &cause, [&f] { std::rewind(f.spool); });
    if (st != 0) {
        // Only a STOR that went can have left a part; one refused stored nothing.
        if (sent("STOR") && rc != CURLE_REMOTE_ACCESS_DENIED && rc != CURLE_REMOTE_FILE_NOT_FOUND) removePart(s, p);
        // The remote file, and why.
        if (cause.empty() && st == VX_E_FTP_COMMAND) cause = "the server refused STOR of " + p.part;
        if (cause.empty()) qelhost::fileFailure(st, p.shown, 0);
        else qelhost::fileFailureWhy(st, p.shown, cause);
        return st;
    }
    const bool wholeLeft = repairBeside(s, p);
    st = runCommands(s, {"RNFR " + p.folder + p.part, "RNTO " + p.path});
    if (st != 0 && !inPlace(s, p, p.folder + p.part)) {
        std::vector<std::string> names;
        if (listDirectory(s, p.folder, names) == 0 && listed(names, p.part)) st = replaceByDeletion(s, p);
        else p.shown += ": the rename of " + p.part + " to it was not answered, and neither name can be read back";
    } else {
        st = 0;
    }
    // A stopped writer's whole file that could not take NAME goes once this one holds it.
    if (st == 0 && wholeLeft) repairBeside(s, p);
    if (st == 0) return 0;
    if (st == VX_E_FTP_COMMAND && !p.refused.empty()) qelhost::fileFailureWhy(st, p.shown, "the server refused " + p.refused);
    else qelhost::fileFailure(st, p.shown, 0);
    return st;
}

// A file that is not there while an upload to it waits beside it under a name of its own: the
// failure names that file, so a reader learns where the new one is.
StatusCode missing(const FtpSettings& s, std::string_view file) {
    const Place p = placeOf(s, file);
    std::vector<std::string> names;
    if (listDirectory(s, p.folder, names) != 0) return VX_E_NOT_FOUND;
    for (const char* role : {"whole", "part"})
        for (const std::string& own : names) {
            if (ownNameOf(own, p.name, role).pid == 0) continue;
            const std::string beside = p.folder + own;
            return qelhost::fileFailureWhy(
                VX_E_NOT_FOUND, p.shown,
                std::string(role) == "whole"
                    ? "it is missing, and the whole new file waits beside it as " + beside +
                          ": an upload stopped before it took the name, and the next upload to it puts it in place"
                    : "it is missing, and an upload to it is under way or was stopped, its part at " + beside);
        }
    return VX_E_NOT_FOUND;
}

}  // namespace

StatusCode closeFile(HostFile* file) {
    if (!isFtpFile(file)) return VX_E_BAD_ARGUMENT;
    std::unique_ptr<FtpFile> f(static_cast<FtpFile*>(file));
    StatusCode st = f->failed;
    if (f->writing && st == 0) {
        std::fflush(f->spool);
        std::rewind(f->spool);
        st = upload(*f);
    }
    if (f->spool) std::fclose(f->spool);
    return st;
}

StatusCode listDirectory(const FtpSettings& s, std::string_view directory, std::vector<std::string>& names) {
    names.clear();
    if (StatusCode st = checkSettings(s)) return st;
    if (unsafe(directory)) return VX_E_FTP_OPTION;
    CurlPtr c = easyFor(s, urlOf(s, joinPath(s.directory, directory), true));
    if (!c) return VX_E_NOMEM;
    std::string listing;
    curl_easy_setopt(c.get(), CURLOPT_DIRLISTONLY, 1L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &toString);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &listing);
    if (StatusCode st = perform(c.get(), s, nullptr, nullptr, [&listing] { listing.clear(); })) return st;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line != "." && line != "..") names.push_back(line);
        start = end + 1;
    }
    return 0;
}

StatusCode assignFileref(const FileOptionList* options, std::string_view path, FtpFileref& out) {
    if (unsafe(path)) return VX_E_FTP_OPTION;
    FtpSettings s;
    if (StatusCode st = settingsFromOptions(hostsvc::vxFileOptionsFirst(options), s)) return st;
    out.settings = s;
    out.path.assign(path);
    return 0;
}
StatusCode openFileref(const FtpFileref& ref, const FileOpenBlock* block, HostFile** out) {
    return openFile(ref.settings, ref.path, block, out);
}
StatusCode listFileref(const FtpFileref& ref, std::vector<std::string>& names) {
    return listDirectory(ref.settings, ref.path, names);
}

namespace {
const qelhost::MessageText kTexts[] = {
    {VX_E_FTP_LOGIN, "The FTP server refused the login."},
    {VX_E_FTP_TRANSFER, "The FTP connection or transfer failed."},
    {VX_E_FTP_COMMAND, "The FTP server refused the command."},
    {VX_E_FTP_OPTION, "An FTP fileref option is missing, unknown or not allowed."},
    {VX_N_FTP_TRACE, "%1"},
};
qelhost::MessageRegistrar g_ftpMessages(kTexts);

// What the host layer's forwarders (ftp_calls.cpp) call once this object is loaded.
template <typename F>
qelhost::ObjectCallRegistrar call(const char* name, F entry) {
    return qelhost::ObjectCallRegistrar(name, reinterpret_cast<void*>(entry));
}
const qelhost::ObjectCallRegistrar g_calls[] = {
    call("ftp.settingsFromOptions", &settingsFromOptions), call("ftp.openFile", &openFile),
    call("ftp.closeFile", &closeFile),                     call("ftp.isFtpFile", &isFtpFile),
    call("ftp.listDirectory", &listDirectory),             call("ftp.assignFileref", &assignFileref),
    call("ftp.openFileref", &openFileref),                 call("ftp.listFileref", &listFileref),
};
}  // namespace

}  // namespace qelftp
