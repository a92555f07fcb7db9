// Message catalog, issued messages, message insertions and journals.
#include "common/shown_text.h"
#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"

namespace qelhost {
namespace {

uint32_t catalogKey(StatusCode code) { return code & 0x3fffffu; }   // message set and number
// The name/value parser's statuses differ from the HTTP extension's only in bit 22: a text
// registered with that bit is the text of those statuses alone.
constexpr uint32_t kOwnTextBit = 0x400000u;
uint32_t exactKey(StatusCode code) { return code & (0x3fffffu | kOwnTextBit); }

// Every area registers its table while the program starts, yet most runs issue no message:
// the tables are only noted then, and put into the catalog when a text is first looked up.
struct Catalog {
    std::mutex lock;
    std::vector<std::span<const MessageText>> pending;   // in registration order: a later text wins
    std::map<uint32_t, const char*> texts;
};
Catalog& catalog() {
    static Catalog c;
    return c;
}

const char* catalogText(StatusCode code) {
    Catalog& c = catalog();
    std::lock_guard<std::mutex> hold(c.lock);
    for (const auto& table : c.pending)
        for (const auto& t : table) c.texts[(t.code & kOwnTextBit) ? exactKey(t.code) : catalogKey(t.code)] = t.text;
    c.pending.clear();
    auto it = (code & kOwnTextBit) ? c.texts.find(exactKey(code)) : c.texts.end();
    if (it == c.texts.end()) it = c.texts.find(catalogKey(code));
    return it == c.texts.end() ? nullptr : it->second;
}

const MessageText kCoreMessages[] = {
    {VX_E_NOMEM, "Out of memory."},
    {VX_E_BAD_OBJECT, "The object is not valid."},
    {VX_E_BAD_ARGUMENT, "An argument is not valid."},
    {VX_E_NOT_SUPPORTED, "The operation or option is not supported."},
    {VX_E_FIELD_OVERFLOW, "The value does not fit its field."},
    {VX_E_NAME_ABSENT, "The named item does not exist."},
    {VX_E_MODULE_NOT_FOUND, "Module not found."},
    {VX_E_ENTRY_NOT_FOUND, "The module has no entry point."},
    {VX_E_LOCKED, "The member is locked by another user."},
    {VX_E_NOT_FOUND, "The file or member does not exist."},
    {VX_E_IO, "Input/output failure."},
    {VX_E_EXISTS, "The file or member already exists."},
    {VX_E_BUFFER_SMALL, "The destination buffer is too small."},
    {VX_E_BAD_CHAR, "The text holds a character that is not valid in its encoding."},
    {VX_E_PARTIAL_CHAR, "The text ends inside a character."},
    {VX_E_TASK_CANCELLED, "The task was cancelled."},
    {VX_E_SERVICE_UNAVAILABLE, "The service is not available."},
    {VX_E_NO_CREDENTIALS, "No credentials are available for the request."},
    {VX_E_BAD_HEX, "The text is not a hexadecimal number."},
    {VX_E_NAME_TOO_LONG, "The name is too long for the file system."},
    {VX_S_TIMEOUT, "The wait ended before the event was posted."},
    {VX_S_END_OF_DATA, "End of data."},
    {VX_S_END_OF_LIST, "End of the list."},
    {VX_S_TRANSCODE_LOSSY, "Some characters have no equivalent in the target encoding and were replaced."},
    {0x3008u, "The file holds no package."},
    {0x20u, "A member without a type was skipped: %1 (%2 in all)."},
    // the name/value list parser
    {0x807fc001u, "A name/value list has a single quote that is not closed."},
    {0x807fc002u, "A name/value list has a group that is not closed."},
    {0x807fc003u, "A name/value list has a double quote that is not closed."},
    {0x807fc004u, "A name in a name/value list has no value."},
    {0x807fc005u, "A name/value list closes a group that was not opened."},
    {0x807fc006u, "A name/value list begins with a comma."},
    {0x807fc007u, "A name/value list opens a group inside a group."},
    {0x807fc008u, "A name/value list has an empty group."},
    {0x807fc009u, "A value in a name/value list has no name."},
    // -1: a routine that has no status of its own (library loading, password decoding)
    {0xffffffffu, "The operation failed; it gives no reason of its own."},
};
MessageRegistrar g_coreMessages{kCoreMessages};

// Insertions set for the next issued status, and the cause of the next one.
thread_local std::vector<std::string> t_pendingArgs;
thread_local StatusCode t_cause = 0;
thread_local std::vector<std::string> t_causeArgs;   // insertions set before the cause was

// The last file failure of this thread for each status: its path and cause (a failure on the
// way out of another, such as a clean-up's, keeps the first one's own).
struct FileFailure {
    std::string path, cause;
    int err = 0;
};
thread_local std::map<StatusCode, FileFailure> t_fileFailures;
thread_local int t_lastFileError = 0;   // the system error of the last one, whatever its status

const FileFailure* lastFileFailure(StatusCode code) {
    auto it = t_fileFailures.find(code & 0x803fffffu);
    return it == t_fileFailures.end() ? nullptr : &it->second;
}

// " (PATH: cause)" when a file failure of this thread gave this status.
std::string fileFailureText(StatusCode code) {
    const FileFailure* f = lastFileFailure(code);
    if (!f) return {};
    return " (" + f->path + (f->cause.empty() ? "" : ": " + f->cause) + ")";
}

struct FailureDetail {
    StatusCode code = 0;
    std::string text;
};
thread_local FailureDetail t_failureDetail;

std::string withFailureDetail(StatusCode code, std::string text) {
    const FailureDetail& d = t_failureDetail;
    if (d.code == 0 || d.text.empty() || (d.code & 0x803fffffu) != (code & 0x803fffffu)) return text;
    if (text.find(pubShownText(d.text)) != std::string::npos) return text;   // said already
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + " (" + pubShownText(d.text) + ").";
}

std::string insertionText(const Insertion& in) {
    // Insertions often carry what a server or file said: shown with control characters escaped.
    switch (in.kind) {
    case InsertionKind::text:
        return in.data ? pubShownText(std::string_view(static_cast<const char*>(in.data),
                                                       static_cast<size_t>(std::max<int64_t>(in.length, 0))))
                       : std::string();
    case InsertionKind::wideText: {
        std::string out;
        std::string_view src(static_cast<const char*>(in.data), static_cast<size_t>(std::max<int64_t>(in.length, 0)) * 2);
        if (in.data && transcode(kEncodingUtf16, kEncodingUtf8, src, out) == 0) return pubShownText(out);
        return pubShownText(out);
    }
    case InsertionKind::integer:
        return std::to_string(in.value);
    }
    return {};
}

// The insertions of the last status issued on this thread. A status carries them only while it
// is that status: formatted again without insertions (as the caller that got it back does), it
// names what its own issue named, never what an earlier failure of the same code named.
struct LastIssue {
    uint32_t key = 0;
    std::vector<std::string> args;
};
thread_local LastIssue t_issued;
// Statuses journalled on this thread, newest last: a failure a module journalled with its
// insertions and then returned up through a message of its caller still names them when the
// program's last line formats it without insertions.
thread_local std::vector<LastIssue> t_journalled;

// The insertions a status formatted without its own takes: those set for it and not yet
// issued, else those of its issue when it was the last status issued here, else those it was
// last journalled with here.
std::vector<std::string> carriedArgs(StatusCode code) {
    if (!t_pendingArgs.empty()) return t_pendingArgs;
    if (t_issued.key == catalogKey(code)) return t_issued.args;
    for (auto it = t_journalled.rbegin(); it != t_journalled.rend(); ++it)
        if (it->key == catalogKey(code)) return it->args;
    return {};
}

void noteIssued(StatusCode code, const std::vector<std::string>& args) { t_issued = {catalogKey(code), args}; }

void noteJournalled(StatusCode code, std::vector<std::string> args) {
    if (args.empty()) return;
    std::erase_if(t_journalled, [&](const LastIssue& i) { return i.key == catalogKey(code); });
    t_journalled.push_back({catalogKey(code), std::move(args)});
    if (t_journalled.size() > 16) t_journalled.erase(t_journalled.begin());
}

bool isPlaceholder(const char* p) { return p[0] == '%' && p[1] >= '1' && p[1] <= '9'; }

// A placeholder without its insertion goes together with the quotes or brackets around it,
// and with the '.' that joins it to another one ("%1.%3").
const char* skipMissing(std::string& out, const char* p) {
    p += 2;
    while (p[0] == '.' && isPlaceholder(p + 1)) p += 3;
    static const char* const kPairs[] = {"\"\"", "''", "()", "<>"};
    for (const char* pair : kPairs)
        if (!out.empty() && out.back() == pair[0] && *p == pair[1]) {
            out.pop_back();
            if (pair[0] == '(' && !out.empty() && out.back() == '$') out.pop_back();
            return p + 1;
        }
    return p;
}

// The text left after dropping missing insertions, made tidy: single blanks, no blank before
// punctuation, no dangling colon, a capital first letter after the severity word.
std::string tidied(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        if ((c == '.' || c == ',' || c == ':' || c == ';' || c == ')') && !out.empty() && out.back() == ' ') out.pop_back();
        if (c == '.' && !out.empty() && out.back() == ':') out.pop_back();
        out += c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ':')) out.pop_back();
    size_t start = 0;
    for (const char* word : {"ERROR: ", "WARNING: ", "NOTE: "})
        if (out.rfind(word, 0) == 0) start = std::strlen(word);
    if (start < out.size()) out[start] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[start])));
    if (out.size() == start) out += "The message has no text of its own without its insertions.";
    else if (out.back() != '.' && out.back() != ')' && out.back() != '"') out += '.';
    return out;
}

// A number formatted into a field of its own width ("     2000000") reads as the number.
std::string withoutFieldBlanks(const std::string& arg) {
    size_t digits = arg.find_first_not_of(' ');
    if (digits == 0 || digits == std::string::npos) return arg;
    return arg.find_first_not_of("0123456789", digits) == std::string::npos ? arg.substr(digits) : arg;
}

std::string substitute(const char* text, const std::vector<std::string>& args) {
    std::string out;
    bool dropped = false;
    for (const char* p = text; *p;) {
        if (!isPlaceholder(p)) {
            out += *p++;
            continue;
        }
        size_t i = static_cast<size_t>(p[1] - '1');
        if (i < args.size()) {
            out += withoutFieldBlanks(args[i]);
            p += 2;
        } else {
            p = skipMissing(out, p);
            dropped = true;
        }
    }
    return dropped ? tidied(out) : out;
}

// A message without insertions of a status that a file failure of this thread gave names the
// file: "The file or member does not exist." alone does not tell which.
std::string withFileFailure(StatusCode code, std::string text, bool noInsertions) {
    if (!noInsertions) return text;
    std::string where = fileFailureText(code);
    if (where.empty()) return text;
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + where + ".";
}

std::string severityWord(StatusCode code) {
    return (code & 0x80000000u) ? "ERROR" : statusIsNote(code) ? "NOTE" : "WARNING";
}

// The line of an issued message: its severity word first, unless its text begins with one.
std::string issuedLine(StatusCode code, const std::string& text) {
    for (const char* word : {"ERROR:", "WARNING:", "NOTE:"})
        if (text.rfind(word, 0) == 0) return text;
    return severityWord(code) + ": " + text;
}

// A folder shown under another name in messages: qelhost retrieve writes into a staging folder
// that becomes the target only at the end, and the user knows the target.
std::mutex g_shownMutex;
std::pair<std::string, std::string> g_shownPath;

std::string withShownPaths(std::string text) {
    std::lock_guard lock(g_shownMutex);
    const auto& [from, to] = g_shownPath;
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string formatted(StatusCode code, const std::vector<std::string>& args) {
    if (const char* text = catalogText(code))
        return withFailureDetail(code, withFileFailure(code, substitute(text, args), args.empty()));
    char buf[96];
    std::snprintf(buf, sizeof buf, "The status 0x%08x (message %u/%u) has no text in the message catalog.", code,
                  statusMessageSet(code), statusMessageNumber(code));
    std::string out = buf;
    for (auto& a : args) out += " " + a;
    return out;
}

// Whether an echoed line is held back instead (HostConfig::holdErrors); it is kept if so.
bool heldBack(RuntimeState& s, StatusCode code, bool error, const std::string& line) {
    if (!s.config.holdErrors) return false;
    const auto& listed = s.config.heldStatuses;
    // A listed status is held in any of its forms (a transport may issue it as a warning).
    if (!error && std::none_of(listed.begin(), listed.end(),
                               [&](StatusCode t) { return statusAsWarning(code) == statusAsWarning(t); }))
        return false;
    std::lock_guard lock(s.mutex);
    s.held.push_back({code, {}, line});
    return true;
}

void recordMessage(std::string line, StatusCode code = 0, const std::vector<std::string>* args = nullptr) {
    line = withShownPaths(std::move(line));
    RuntimeState* s = state();
    if (!s) return;
    if (s->config.echoMessages && !heldBack(*s, code, statusFailed(code), line)) std::fprintf(stderr, "%s\n", line.c_str());
    std::lock_guard lock(s->mutex);
    if (args) s->statuses.push_back({code, *args, line});
    s->messages.push_back(std::move(line));
}

struct JournalImpl : Journal {
    std::string name;
    StatusCode last = 0;
    std::vector<std::string> lines;
};

StatusCode journalLog(Journal* self, int32_t severity, StatusCode status, const Insertion* ins, int32_t count) {
    auto* j = static_cast<JournalImpl*>(self);
    std::string line = (severity >= 4 ? "ERROR" : severity >= 2 ? "WARNING" : "NOTE");
    line += " [" + j->name + "] " + formatMessage(status, std::span(ins, static_cast<size_t>(std::max(count, 0))));
    std::vector<std::string> args;
    for (int32_t i = 0; i < count; ++i) args.push_back(insertionText(ins[i]));
    noteJournalled(status, std::move(args));
    line = withShownPaths(std::move(line));
    j->lines.push_back(line);
    j->last = status;
    RuntimeState* s = state();
    if (s && s->config.echoMessages && !heldBack(*s, status, severity >= 4, line)) std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
}
StatusCode journalLastStatus(Journal* self, StatusCode* out) {
    *out = static_cast<JournalImpl*>(self)->last;
    return 0;
}
void journalRelease(Journal* self) {
    auto* j = static_cast<JournalImpl*>(self);
    j->stamp = 0;
    delete j;
}

}  // namespace

MessageRegistrar::MessageRegistrar(std::span<const MessageText> texts) {
    Catalog& c = catalog();
    std::lock_guard<std::mutex> hold(c.lock);
    c.pending.push_back(texts);
}

std::string formatMessage(StatusCode code, std::span<const Insertion> insertions) {
    std::vector<std::string> args;
    for (const auto& in : insertions) args.push_back(insertionText(in));
    if (!args.empty()) noteIssued(code, args);
    std::vector<std::string> used = args.empty() ? carriedArgs(code) : args;
    // As when issued: a status flagged as formatted carries its whole message text as its one
    // insertion (its own text would hold that text inside itself).
    if (args.empty() && (code & kStatusIssuedBit) && used.size() == 1) return withShownPaths(used[0]);
    return withShownPaths(formatted(code, used));
}

std::vector<IssuedStatus> issuedStatuses() {
    RuntimeState* s = state();
    if (!s) return {};
    std::lock_guard lock(s->mutex);
    return s->statuses;
}

std::vector<IssuedStatus> takeHeldMessages() {
    RuntimeState* s = state();
    if (!s) return {};
    std::lock_guard lock(s->mutex);
    return std::exchange(s->held, {});
}

std::string statusText(StatusCode code) { return formatMessage(code, {}); }

void showPathAs(const std::string& from, const std::string& to) {
    std::lock_guard lock(g_shownMutex);
    g_shownPath = {from, to};
}

int lastFileError() { return t_lastFileError; }

void failureDetail(StatusCode code, std::string detail) { t_failureDetail = {code, std::move(detail)}; }

StatusCode fileFailure(StatusCode code, const std::string& path, int err) {
    if (code == 0) {   // forget every earlier one: what follows names no file of it
        t_fileFailures.clear();
        t_lastFileError = 0;
        return 0;
    }
    t_fileFailures[code & 0x803fffffu] = {path, err ? std::strerror(err) : "", err};
    t_lastFileError = err;
    return code;
}

std::string fileFailureDetail(StatusCode code) {
    const FileFailure* f = lastFileFailure(code);
    return f ? f->path + (f->cause.empty() ? "" : ": " + f->cause) : std::string();
}

StatusCode fileFailureWhy(StatusCode code, const std::string& path, const std::string& cause) {
    t_fileFailures[code & 0x803fffffu] = {path, cause};
    t_lastFileError = 0;
    return code;
}

}  // namespace qelhost

namespace hostsvc {
using namespace qelhost;

StatusCode vxMessageIssue(StatusCode code, const Insertion* insertions, int32_t count) {
    std::vector<std::string> args;
    for (int32_t i = 0; i < count; ++i) args.push_back(insertionText(insertions[i]));
    noteIssued(code, args);
    recordMessage(issuedLine(code, formatted(code, args)), code, &args);
    return 0;
}

StatusCode vxStatusIssue(int32_t, StatusCode status) {
    std::vector<std::string> args = carriedArgs(status), causeArgs;
    t_pendingArgs.clear();
    causeArgs.swap(t_causeArgs);
    StatusCode cause = t_cause;
    t_cause = 0;
    noteIssued(status, args);
    std::string text = formatted(status, args);
    // A status flagged as formatted carries its whole message text as its one insertion.
    if ((status & kStatusIssuedBit) && args.size() == 1) text = args[0];
    recordMessage(issuedLine(status, text), status, &args);
    if (cause) {
        std::string causeText = formatted(cause, causeArgs);
        if ((cause & kStatusIssuedBit) && causeArgs.size() == 1) causeText = causeArgs[0];
        recordMessage(issuedLine(cause, causeText), cause, &causeArgs);
    }
    return 0;
}

StatusCode vxMsgArgsSet(const Insertion* insertions, int32_t count) {
    t_pendingArgs.clear();
    for (int32_t i = 0; i < count; ++i) t_pendingArgs.push_back(insertionText(insertions[i]));
    return 0;
}

StatusCode vxStatusCauseSet(StatusCode cause) {
    // The insertions set so far belong to the cause.
    t_cause = cause;
    t_causeArgs.swap(t_pendingArgs);
    t_pendingArgs.clear();
    return 0;
}

int32_t vxStatusPendingGet() { return t_cause != 0 ? 1 : 0; }

StatusCode vxMessageFormat(StatusCode code, const Insertion* insertions, int32_t count, char* buffer,
                           int64_t capacity, int64_t* outLength) {
    std::string text = formatMessage(code, std::span(insertions, static_cast<size_t>(std::max(count, 0))));
    if (outLength) *outLength = static_cast<int64_t>(text.size());
    if (!buffer || capacity <= 0) return VX_E_BUFFER_SMALL;
    size_t n = std::min<size_t>(text.size(), static_cast<size_t>(capacity));
    std::memcpy(buffer, text.data(), n);
    if (outLength) *outLength = static_cast<int64_t>(n);
    return n < text.size() ? VX_E_BUFFER_SMALL : 0;
}

Journal* vxJournalOpen(Journal*, const char* name) {
    auto* j = new JournalImpl();
    j->log = &journalLog;
    j->lastStatus = &journalLastStatus;
    j->release = &journalRelease;
    j->stamp = kJournalStamp;
    j->name = name ? name : "";
    return j;
}

StatusCode vxStatusText(StatusCode status, char* buffer, int64_t capacity, int64_t* outLength) {
    return vxMessageFormat(status, nullptr, 0, buffer, capacity, outLength);
}

}  // namespace hostsvc

