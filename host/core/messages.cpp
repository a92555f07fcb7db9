// Message catalog, issued messages, message insertions and journals.
#include <cstdio>
#include <cstring>
#include <mutex>
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"

namespace qelhost {
namespace {

std::map<uint32_t, const char*>& catalog() {
    static std::map<uint32_t, const char*> m;
    return m;
}
uint32_t catalogKey(StatusCode code) { return code & 0x3fffffu; }   // message set and number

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
};
MessageRegistrar g_coreMessages{kCoreMessages};

// Insertions set for the next issued status, and the cause of the next one.
thread_local std::vector<std::string> t_pendingArgs;
thread_local StatusCode t_cause = 0;
thread_local std::vector<std::string> t_causeArgs;   // insertions set before the cause was

// The last file failure of this thread: its status, path and cause.
struct FileFailure {
    StatusCode code = 0;
    std::string path, cause;
};
thread_local FileFailure t_fileFailure;

// " (PATH: cause)" when the last file failure of this thread gave this status.
std::string fileFailureText(StatusCode code) {
    const FileFailure& f = t_fileFailure;
    if (f.code == 0 || (f.code & 0x803fffffu) != (code & 0x803fffffu)) return {};
    return " (" + f.path + (f.cause.empty() ? "" : ": " + f.cause) + ")";
}

std::string insertionText(const Insertion& in) {
    switch (in.kind) {
    case InsertionKind::text:
        return in.data ? std::string(static_cast<const char*>(in.data), static_cast<size_t>(std::max<int64_t>(in.length, 0)))
                       : std::string();
    case InsertionKind::wideText: {
        std::string out;
        std::string_view src(static_cast<const char*>(in.data), static_cast<size_t>(std::max<int64_t>(in.length, 0)) * 2);
        if (in.data && transcode(kEncodingUtf16, kEncodingUtf8, src, out) == 0) return out;
        return out;
    }
    case InsertionKind::integer:
        return std::to_string(in.value);
    }
    return {};
}

// The insertions each message was last given on this thread: a status passed on and issued
// again without them (or formatted for a person) still names what the first issue named.
thread_local std::map<uint32_t, std::vector<std::string>> t_lastArgs;

std::string substitute(StatusCode code, const char* text, std::vector<std::string> args) {
    if (!args.empty()) {
        t_lastArgs[catalogKey(code)] = args;
    } else if (auto it = t_lastArgs.find(catalogKey(code)); it != t_lastArgs.end()) {
        args = it->second;
    }
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '%' && p[1] >= '1' && p[1] <= '9') {
            size_t i = static_cast<size_t>(p[1] - '1');
            out += i < args.size() ? args[i] : "(not given)";
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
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

std::string severityWord(StatusCode code) { return (code & 0x80000000u) ? "ERROR" : "WARNING"; }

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

void recordMessage(std::string line) {
    line = withShownPaths(std::move(line));
    RuntimeState* s = state();
    if (!s) return;
    if (s->config.echoMessages) std::fprintf(stderr, "%s\n", line.c_str());
    std::lock_guard lock(s->mutex);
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
    line = withShownPaths(std::move(line));
    j->lines.push_back(line);
    j->last = status;
    RuntimeState* s = state();
    if (s && s->config.echoMessages) std::fprintf(stderr, "%s\n", line.c_str());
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
    for (const auto& t : texts) catalog()[catalogKey(t.code)] = t.text;
}

std::string formatMessage(StatusCode code, std::span<const Insertion> insertions) {
    std::vector<std::string> args;
    for (const auto& in : insertions) args.push_back(insertionText(in));
    auto it = catalog().find(catalogKey(code));
    if (it != catalog().end()) return withShownPaths(withFileFailure(code, substitute(code, it->second, args), args.empty()));
    char buf[64];
    std::snprintf(buf, sizeof buf, "Status 0x%08x (message %u/%u).", code, statusMessageSet(code),
                  statusMessageNumber(code));
    std::string out = buf;
    for (auto& a : args) out += " " + a;
    return out;
}

std::string statusText(StatusCode code) { return formatMessage(code, {}); }

void showPathAs(const std::string& from, const std::string& to) {
    std::lock_guard lock(g_shownMutex);
    g_shownPath = {from, to};
}

StatusCode fileFailure(StatusCode code, const std::string& path, int err) {
    t_fileFailure = {code, path, err ? std::strerror(err) : ""};
    return code;
}

}  // namespace qelhost

namespace hostsvc {
using namespace qelhost;

StatusCode vxMessageIssue(StatusCode code, const Insertion* insertions, int32_t count) {
    recordMessage(issuedLine(code, formatMessage(code, std::span(insertions, static_cast<size_t>(std::max(count, 0))))));
    return 0;
}

StatusCode vxStatusIssue(int32_t, StatusCode status) {
    std::vector<std::string> args, causeArgs;
    args.swap(t_pendingArgs);
    causeArgs.swap(t_causeArgs);
    StatusCode cause = t_cause;
    t_cause = 0;
    auto it = catalog().find(catalogKey(status));
    std::string text = it != catalog().end() ? withFileFailure(status, substitute(status, it->second, args), args.empty())
                                             : formatMessage(status, {});
    // A status flagged as formatted carries its whole message text as its one insertion.
    if ((status & kStatusIssuedBit) && args.size() == 1) text = args[0];
    recordMessage(issuedLine(status, text));
    if (cause) {
        auto c = catalog().find(catalogKey(cause));
        std::string causeText = c != catalog().end() ? substitute(cause, c->second, causeArgs) : formatMessage(cause, {});
        if ((cause & kStatusIssuedBit) && causeArgs.size() == 1) causeText = causeArgs[0];
        recordMessage(issuedLine(cause, causeText));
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

