// The options of every transport as qelhost lists and checks them.
#include "host/qelhost/transport_options.h"
#include "host/qelhost/caller_paths.h"
#include <strings.h>
#include <algorithm>
#include <array>
#include <cctype>
#include "common/archive_place.h"
#include "common/transport_facts.h"
#include "common/web_url_rule.h"
#include "host/publish/option_precedence.h"

namespace qelhost {
namespace {

// The transports qelhost shows, in their order, as the transport facts describe them.
template <bool kRetrieving>
constexpr std::array<TransportOptions, 4> shownTransports() {
    std::array<TransportOptions, 4> out{};
    for (const TransportFacts& f : kTransportFacts)
        if (f.shown > 0)
            out[static_cast<size_t>(f.shown - 1)] =
                kRetrieving ? TransportOptions{f.fromWord, f.retrieveLocation, f.retrieveNeeds, f.retrieveOptions}
                            : TransportOptions{f.word(), f.publishLocation, f.publishNeeds, f.publishOptions};
    return out;
}
constexpr auto kPublish = shownTransports<false>();
constexpr auto kRetrieve = shownTransports<true>();

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::span<const TransportOptions> publishTransports() { return kPublish; }
std::span<const TransportOptions> retrieveTransports() { return kRetrieve; }

const TransportOptions* findTransportOptions(std::span<const TransportOptions> list, std::string_view word) {
    for (const TransportOptions& t : list) {
        if (same(t.word, word)) return &t;
        // TO_WEBDAV for WEBDAV; WEBDAV for FROM_WEBDAV
        if (word.size() > 3 && same(word.substr(0, 3), "TO_") && same(t.word, word.substr(3))) return &t;
        if (t.word.size() > 5 && same(t.word.substr(5), word) && same(t.word.substr(0, 5), "FROM_")) return &t;
    }
    return nullptr;
}

const TransportOption* findOption(const TransportOptions& transport, std::string_view name) {
    for (const TransportOption& o : transport.options)
        if (same(o.name, name) || (!o.alias.empty() && same(o.alias, name))) return &o;
    return nullptr;
}

std::string joinedWords(std::string_view words, std::string_view between, std::string_view last) {
    std::string out;
    size_t count = 0;
    for (size_t at = 0; at < words.size();) {
        size_t end = words.find(' ', at);
        if (end == std::string_view::npos) end = words.size();
        ++count;
        at = end + 1;
    }
    size_t k = 0;
    for (size_t at = 0; at < words.size(); ++k) {
        size_t end = words.find(' ', at);
        if (end == std::string_view::npos) end = words.size();
        if (k > 0) out += k + 1 == count ? last : between;
        out += words.substr(at, end - at);
        at = end + 1;
    }
    return out;
}

namespace {

bool allDigits(std::string_view text) {
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// 8-4-4-4-12 hexadecimal digits.
bool uuidForm(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool holdsControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A value as its kind wants it; empty when it is.
std::string valueFault(const TransportOption& o, std::string_view value) {
    const std::string name(o.name);
    const std::string given = name + "=" + std::string(value) + ": ";
    if (o.value.empty() && o.words.empty()) return {};   // a flag
    if (value.empty()) {
        if (o.value == "PASSWORD" || o.value == "ANY") return {};
        return "the option " + name + " needs a value (--option " + name + "=" +
               (o.words.empty() ? std::string(o.value) : joinedWords(o.words, "|", "|")) + ")";
    }
    if (o.value == "URL") {
        std::string problem = pubWebUrlProblem(value);
        if (problem.empty()) return {};
        const std::string shown = name + "=" + pubUrlWithoutUserInfo(value) + ": ";
        if (problem.starts_with("it must begin")) return shown + "the value is not an http:// or https:// URL";
        return shown + "the URL cannot be used: " + problem;
    }
    // A login goes into a request line or header, which a control character (a line feed) would end.
    if (o.value == "USER" && holdsControl(value))
        return name + "=" + std::string(value) + ": a user name holds no control character (a line feed, a tab)";
    if ((o.value == "N" || o.value == "BYTES") && !allDigits(value)) return given + "the value is not a whole number";
    if (o.value == "SECONDS" && !allDigits(value.starts_with("-") ? value.substr(1) : value))
        return given + "the value is not a whole number of seconds";
    if (o.value == "ID" && !uuidForm(value)) return given + "the value is not an id of 8-4-4-4-12 hexadecimal digits";
    if (o.longest > 0) {
        const size_t length = value.find_last_not_of(' ') + 1;
        if (length > o.longest)
            return "the option " + name + " is " + std::to_string(length) + " bytes long; it holds at most " +
                   std::to_string(o.longest);
    }
    return {};
}

bool startsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string refusedLocation(const TransportOptions& transport, std::string_view location) {
    std::string_view word = transport.word;
    if (word.starts_with("FROM_")) word.remove_prefix(5);
    const std::string given = "--location " + pubUrlWithoutUserInfo(location) + ": ";
    if (word == "WEBDAV" || word == "SHAREPOINT") {
        std::string_view url = location;
        if (transport.word == "WEBDAV" && startsNoCase(url, "PARENT:")) url.remove_prefix(7);
        std::string problem = pubWebUrlProblem(url);
        return problem.empty() ? std::string() : given + "the URL cannot be used: " + problem;
    }
    if (holdsControl(location)) return given + "it holds a control character";
    if (word == "QUEUE") {
        for (std::string_view scheme : {"mqseries://", "mqseries-c://", "msmq://"}) {
            if (!startsNoCase(location, scheme)) continue;
            if (location.size() == scheme.size()) return given + "the URL names no queue (mqseries://MANAGER/QUEUE)";
            if (location.back() == '/') return given + "a queue URL ends with the queue's name, not '/'";
            return {};
        }
        return given + "a queue URL begins with mqseries://, mqseries-c:// or msmq://";
    }
    // ARCHIVE: a folder, a file, a fileref, a temporary file, or a URL of the kinds it reads.
    const std::string text(location);
    const ArchivePlace place = pubArchivePlace(text);
    if (place == ArchivePlace::http) {
        std::string problem = pubWebUrlProblem(text);
        return problem.empty() ? std::string() : given + "the URL cannot be used: " + problem;
    }
    if (place != ArchivePlace::otherScheme) return {};
    return given + "the scheme " + text.substr(0, text.find(':')) + ": is none that " + std::string(transport.word) +
           " reads (file://, ftp://, http://, https://, meta://); write a local path that holds a ':' with ./ before it";
}

std::string missingNeededOption(const TransportOptions& transport,
                                const std::vector<std::pair<std::string, std::string>>& options) {
    for (const TransportOption& o : transport.options) {
        if (o.place != Place::needed) continue;
        const bool given = std::any_of(options.begin(), options.end(), [&](const auto& n) { return findOption(transport, n.first) == &o; });
        if (!given) return std::string(transport.word) + " needs " + std::string(transport.needs) + " (" + std::string(o.name) + " is missing)";
    }
    return {};
}

std::string repeatedOption(const TransportOptions& transport, const std::vector<std::pair<std::string, std::string>>& options) {
    for (size_t i = 0; i < options.size(); ++i)
        for (size_t k = 0; k < i; ++k) {
            const std::string& a = options[k].first;
            const std::string& b = options[i].first;
            const TransportOption* oa = findOption(transport, a);
            if (oa && oa == findOption(transport, b))
                return "the option " + std::string(oa->name) + " is given twice" +
                       (strcasecmp(a.c_str(), b.c_str()) == 0 ? std::string() : " (as " + a + " and " + b + ")") +
                       "; give it once";
            if (publish::sameOption(b, a) || publish::sameOption(a, b))
                return "the options " + publish::optionName(a) + " and " + publish::optionName(b) +
                       " set the same thing; give one of them";
        }
    return {};
}

std::string refusedOption(const TransportOptions& transport, std::string_view name, std::string_view value) {
    const TransportOption* o = findOption(transport, name);
    if (!o) {
        std::string names;
        for (const TransportOption& each : transport.options) names += (names.empty() ? "" : " ") + std::string(each.name);
        return "the option " + std::string(name) + " is not one that " + std::string(transport.word) +
               " takes (it takes " + joinedWords(names, ", ", " and ") + ")";
    }
    if (std::string fault = valueFault(*o, value); !fault.empty()) return fault;
    if (o->words.empty()) return {};
    for (size_t at = 0; at < o->words.size();) {
        size_t end = o->words.find(' ', at);
        if (end == std::string_view::npos) end = o->words.size();
        if (same(o->words.substr(at, end - at), value)) return {};
        at = end + 1;
    }
    return std::string(o->name) + "=" + std::string(value) + ": the value is none of " + joinedWords(o->words);
}

std::string wrapped(std::string_view text, size_t indent, size_t width) {
    std::string out, line;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find(' ', at), text.size());
        std::string_view word = text.substr(at, end - at);
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        at = end + 1;
    }
    return out + line;
}

std::string transportOptionsHelp(std::span<const TransportOptions> list) {
    constexpr size_t kColumn = 42, kWidth = 100;
    std::string out;
    for (const TransportOptions& t : list) {
        out += wrapped(std::string(t.word) + ", " +
                           (t.location.empty() ? "no --location: its options name the place"
                                               : "--location: " + std::string(t.location)),
                       4, kWidth) +
               "\n";
        for (const TransportOption& o : t.options) {
            std::string form = "    " + std::string(o.name);
            if (!o.words.empty()) form += "=" + joinedWords(o.words, "|", "|");
            else if (!o.value.empty()) form += "=" + std::string(o.value);
            if (!o.alias.empty()) form += " (or " + std::string(o.alias) + ")";
            form += form.size() < kColumn ? std::string(kColumn - form.size(), ' ') : "\n" + std::string(kColumn, ' ');
            out += form + wrapped(o.help, kColumn, kWidth) + "\n";
        }
    }
    return out;
}

}  // namespace qelhost
