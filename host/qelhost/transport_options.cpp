// The options of every transport as qelhost lists and checks them.
#include "host/qelhost/transport_options.h"
#include "host/qelhost/caller_paths.h"
#include <strings.h>
#include <algorithm>
#include <array>
#include <cctype>
#include "common/archive_place.h"
#include "common/shown_text.h"
#include "common/transport_facts.h"
#include "common/url.h"
#include "common/web_url_rule.h"
#include "host/publish/option_precedence.h"
#include "host/qelhost/flag_table.h"
#include "host/queue/queue_backend.h"

namespace qelhost {
namespace {

// The transports qelhost shows, in their order, as the transport facts describe them.
template <bool kRetrieving>
constexpr std::array<TransportOptions, 4> shownTransports() {
    // The `shown` number of a transport, counted from 1, is its slot here, and a transport whose
    // number is not above 0 is left out. The numbers must run from 1 to 4 without a gap or a
    // repeat: since the tables are built at compile time, a number above 4 does not compile, but a
    // gap would leave an entry without a word or facts.
    std::array<TransportOptions, 4> out{};
    for (const TransportFacts& f : kTransportFacts)
        if (f.shown > 0)
            out[static_cast<size_t>(f.shown - 1)] =
                kRetrieving
                    ? TransportOptions{f.fromWord, f.retrieveLocation, f.retrieveNeeds, f.retrieveOptions, f.retrieveRule, &f}
                    : TransportOptions{f.word(), f.publishLocation, f.publishNeeds, f.publishOptions, f.publishRule, &f};
    return out;
}
constexpr auto kPublish = shownTransports<false>();
constexpr auto kRetrieve = shownTransports<true>();

bool same(std::string_view a, std::string_view b) {
    // The lengths are compared first, so strncasecmp stays inside both views, which need not end
    // in a null byte.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Both spans look at constants that last as long as the program, so pointers to their entries may
// be kept.
std::span<const TransportOptions> publishTransports() { return kPublish; }
std::span<const TransportOptions> retrieveTransports() { return kRetrieve; }

// Matches without regard to case and accepts a word with or without its direction prefix. The
// result points into the list given, and is null when no entry fits.
const TransportOptions* findTransportOptions(std::span<const TransportOptions> list, std::string_view word) {
    for (const TransportOptions& t : list) {
        if (same(t.word, word)) return &t;
        // TO_WEBDAV for WEBDAV; WEBDAV for FROM_WEBDAV
        if (word.size() > 3 && same(word.substr(0, 3), "TO_") && same(t.word, word.substr(3))) return &t;
        if (t.word.size() > 5 && same(t.word.substr(5), word) && same(t.word.substr(0, 5), "FROM_")) return &t;
    }
    return nullptr;
}

// The word must already be known to be a publish transport: the pointer found is followed without
// a test for null.
const TransportFacts& publishFacts(std::string_view word) {
    return *findTransportOptions(kPublish, word)->facts;
}

std::string unknownTransport(std::span<const TransportOptions> list, std::string_view word) {
    std::string words;
    for (const TransportOptions& t : list) words += (words.empty() ? "" : " ") + std::string(t.word);
    return "unknown transport " + std::string(word) + " (" + joinedWords(words) + ")";
}

const TransportOption* findOption(const TransportOptions& transport, std::string_view name) {
    // The test for an empty alias matters because two empty texts are the same: without it an
    // empty name would match the first option that has no alias.
    for (const TransportOption& o : transport.options)
        if (same(o.name, name) || (!o.alias.empty() && same(o.alias, name))) return &o;
    return nullptr;
}

// Goes through the words twice: the first pass counts them, so that the second knows which gap is
// the final one and takes `last` instead of `between`. With ", " and " and ", the list "A B C"
// becomes "A, B and C". The words must be parted by single spaces, since a double space would
// count as an empty word.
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

// 8-4-4-4-12 hexadecimal digits.
bool uuidForm(std::string_view text) {
    // 32 digits and 4 dashes make 36 characters, with the dashes at offsets 8, 13, 18 and 23.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool holdsControl(std::string_view text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
    // signed and so passing for control characters.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A value as its kind wants it; empty when it is.
std::string valueFault(const TransportOption& o, std::string_view value) {
    const std::string name(o.name);
    const std::string given = name + "=" + std::string(value) + ": ";
    if (o.value.empty() && o.words.empty()) return {};   // a flag
    // An empty value is settled here, before the checks by kind: only PASSWORD and ANY may have
    // one, and every other option that takes a value is told the form it wants.
    if (value.empty()) {
        if (o.value == "PASSWORD" || o.value == "ANY") return {};
        return "the option " + name + " needs a value (--option " + name + "=" +
               (o.words.empty() ? std::string(o.value) : joinedWords(o.words, "|", "|")) + ")";
    }
    if (o.value == "URL") {
        std::string problem = pubWebUrlProblem(value);
        if (problem.empty()) return {};
        // The message is built anew rather than from `given`, which repeats the value as typed and
        // would print a login held in the URL.
        const std::string shown = name + "=" + pubUrlWithoutUserInfo(value) + ": ";
        // This depends on the wording that pubWebUrlProblem returns; if that text changes, the
        // case falls through to the general message below.
        if (problem.starts_with("it must begin")) return shown + "the value is not an http:// or https:// URL";
        return shown + "the URL cannot be used: " + problem;
    }
    // A login goes into a request line or header, which a control character (a line feed) would end.
    if (o.value == "USER" && holdsControl(value))
        return name + "=" + std::string(value) + ": a user name holds no control character (a line feed, a tab)";
    // A number is read whole, as the transport reads it, and within what it takes.
    if (long long number = 0; o.most != o.least && !readWhole(value, o.least, o.most, number))
        return given + "the option " + name + " takes " + wholeRange(o.least, o.most) +
               (o.value == "SECONDS" ? " of seconds" : o.value == "BYTES" ? " of bytes" : "");
    if (o.value == "ID" && !uuidForm(value)) return given + "the value is not an id of 8-4-4-4-12 hexadecimal digits";
    if (o.longest > 0) {
        // Trailing blanks do not count towards the length, so "AB  " is 2 bytes long. For a value
        // of blanks alone find_last_not_of gives npos, and adding 1 wraps it to 0.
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

namespace {

// The schemes of a queue URL, as a message lists them: "mqseries://, mqseries-c:// or msmq://".
std::string queueSchemesShown(std::span<const QueueScheme> schemes) {
    std::string words;
    for (const QueueScheme& s : schemes) words += (words.empty() ? "" : " ") + std::string(s.name) + "://";
    return joinedWords(words);
}

std::string queueLocationFault(const TransportOptions& transport, std::string_view location) {
    const PubUrl url = PubUrl::parse(location);
    bool known = false;
    // A location without a scheme matches none of the list, so it gets the same answer as one with
    // an unknown scheme.
    for (const QueueScheme& s : transport.facts->schemes) known = known || (url.hasScheme && same(s.name, url.scheme));
    if (!known) return "a queue URL begins with " + queueSchemesShown(transport.facts->schemes);
    if (url.afterScheme().empty()) return "the URL names no queue (SCHEME://MANAGER/QUEUE)";
    // What follows the scheme must meet the same rules as a bare MANAGER/QUEUE path, so both go
    // through one check.
    return queuePathFault(url.afterScheme());
}

std::string archiveLocationFault(const TransportOptions& transport, std::string_view location) {
    const ArchiveLocation where = pubDescribeArchiveLocation(location);
    // Only a web URL and a scheme outside the list are refused here. A location of another kind
    // passes without a look at whether it exists.
    if (where.place == ArchivePlace::http) {
        std::string problem = pubWebUrlProblem(location);
        return problem.empty() ? std::string() : "the URL cannot be used: " + problem;
    }
    if (where.place != ArchivePlace::otherScheme) return {};
    // A local name with a ':' in it can look like a scheme, which is why the message suggests
    // putting ./ before it.
    return "the scheme " + where.scheme + ": is none that " + std::string(transport.word) +
           " reads (file://, ftp://, http://, https://, meta://); write a local path that holds a ':' with ./ before it";
}

}  // namespace

// Returns an empty text when the location is accepted. The helpers give only the reason; the flag
// and the location, shown without its login, are put before it at the end, so a new case should
// set `problem` and not return by itself.
std::string refusedLocation(const TransportOptions& transport, std::string_view location) {
    const std::string given = "--location " + pubUrlWithoutUserInfo(location) + ": ";
    std::string problem;
    switch (transport.rule) {
    // A transport with this rule gets no check of its location here.
    case LocationRule::none: break;
    case LocationRule::webParent:
    case LocationRule::webUrl:
        problem = pubWebUrlProblem(transport.rule == LocationRule::webParent && startsNoCase(location, "PARENT:")
                                       ? location.substr(7)
                                       : location);
        if (!problem.empty()) problem = "the URL cannot be used: " + problem;
        break;
    case LocationRule::queueUrl:
        problem = holdsControl(location) ? "it holds a control character" : queueLocationFault(transport, location);
        break;
    case LocationRule::archive:
        problem = holdsControl(location) ? "it holds a control character" : archiveLocationFault(transport, location);
        break;
    }
    return problem.empty() ? std::string() : given + problem;
}

std::string queueManagerFault(std::string_view manager) {
    if (manager.empty()) return "it names no queue manager";
    if (holdsControl(manager)) return "it holds a control character";
    // A path is split at the first of these characters, so a manager's name that held one would be
    // cut short and its rest taken for the queue.
    if (const size_t cut = manager.find_first_of("/:\\"); cut != std::string_view::npos)
        return "the manager's name would end at its '" + std::string(1, manager[cut]) +
               "' (a queue path is split at its first '/', ':' or '\\'): name it MANAGER/QUEUE, the manager without one";
    // An empty file name from storeFileOf means that the manager's name does not fit. By the count
    // in the message "QM.1" takes 6 bytes: three plain ones and 3 for the dot.
    if (qelqueue::storeFileOf(std::string(manager)).empty())
        return "the manager's name is too long for its store file: at most " + std::to_string(qelqueue::kMaxStoreFileName) +
               " bytes, each byte but a letter, digit, '_' or '-' counting 3";
    return {};
}

std::string queuePathFault(std::string_view path) {
    // Only '/' parts the manager from the queue here. In "QM:1/ORDERS" the manager is therefore
    // "QM:1", which queueManagerFault then refuses for its ':'.
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return "it is not of the form MANAGER/QUEUE (mqseries://MANAGER/QUEUE has it)";
    if (slash == 0) return "it names no queue manager before the '/' (MANAGER/QUEUE)";
    if (std::string why = queueManagerFault(path.substr(0, slash)); !why.empty()) return why;
    const std::string_view queue = path.substr(slash + 1);
    // This must come before the test of the last character: for an empty queue, size() - 1 wraps
    // to npos, which equals the result of a search that finds nothing, and back() would then read
    // from an empty view.
    if (queue.empty()) return "it names no queue after the manager: a queue path is MANAGER/QUEUE";
    if (holdsControl(queue)) return "it holds a control character";
    // Only a separator at the very end is refused; "A/B" passes as a queue's name.
    if (queue.find_last_of("/:\\") == queue.size() - 1)
        return std::string("a queue path ends with the queue's name, not '") + queue.back() + "'";
    return {};
}

// Names the first needed option that is absent. Options are compared by their place in the table,
// so one given by its alias or in other letter case counts as given; its value is not looked at
// here.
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
    // Compares each option with those before it and reports the first clash, either one option
    // written twice, perhaps once by its alias, or two different options that set the same thing.
    for (size_t i = 0; i < options.size(); ++i)
        for (size_t k = 0; k < i; ++k) {
            const std::string& a = options[k].first;
            const std::string& b = options[i].first;
            const TransportOption* oa = findOption(transport, a);
            // The test for null keeps two unknown options from counting as the same one, since
            // findOption returns null for both.
            if (oa && oa == findOption(transport, b))
                return "the option " + std::string(oa->name) + " is given twice" +
                       (strcasecmp(a.c_str(), b.c_str()) == 0 ? std::string() : " (as " + a + " and " + b + ")") +
                       "; give it once";
            // Asked both ways round, so the answer does not hang on which of the two was given
            // first.
            if (publish::sameOption(b, a) || publish::sameOption(a, b))
                return "the options " + publish::optionName(a) + " and " + publish::optionName(b) +
                       " set the same thing; give one of them";
        }
    return {};
}

// The checks run from the name to the kind of value to the list of allowed words, and the first
// fault is returned; an empty text means the option is accepted.
std::string refusedOption(const TransportOptions& transport, std::string_view name, std::string_view value) {
    const TransportOption* o = findOption(transport, name);
    if (!o) {
        std::string names;
        for (const TransportOption& each : transport.options) names += (names.empty() ? "" : " ") + std::string(each.name);
        return "the option " + std::string(name) + " is not one that " + std::string(transport.word) +
               " takes (it takes " + joinedWords(names, ", ", " and ") + ")";
    }
    if (std::string fault = valueFault(*o, value); !fault.empty()) return fault;
    // No word list means that the kind of value, checked just above, is the only limit.
    if (o->words.empty()) return {};
    for (size_t at = 0; at < o->words.size();) {
        size_t end = o->words.find(' ', at);
        if (end == std::string_view::npos) end = o->words.size();
        // The value must equal one whole word of the list, in any letter case; a part of a word,
        // or two words together, does not match.
        if (same(o->words.substr(at, end - at), value)) return {};
        at = end + 1;
    }
    return std::string(o->name) + "=" + std::string(value) + ": the value is none of " + joinedWords(o->words);
}

// The first line comes back without an indent, as the caller has already written up to that
// column; only the lines after it are indented. The width includes the indent, so an indent of 42
// in a width of 100 leaves 58 characters for text. A word longer than that is not broken but
// stands on a line of its own.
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
        std::string schemes;
        for (const QueueScheme& q : t.facts->schemes) schemes += (schemes.empty() ? "" : " ") + std::string(q.name);
        out += wrapped(std::string(t.word) + ", " +
                           (t.location.empty() ? "no --location: its options name the place"
                                               : "--location: " + std::string(t.location)) +
                           (schemes.empty() ? "" : " (SCHEME: " + joinedWords(schemes) + ")"),
                       4, kWidth) +
               "\n";
        for (const TransportOption& o : t.options) {
            std::string form = "    " + std::string(o.name);
            if (!o.words.empty()) form += "=" + joinedWords(o.words, "|", "|");
            else if (!o.value.empty()) form += "=" + std::string(o.value);
            if (!o.alias.empty()) form += " (or " + std::string(o.alias) + ")";
            // A form of 41 characters is padded with one space; from 42 on, the help moves to the
            // next line, so that it starts at the same column for every option.
            form += form.size() < kColumn ? std::string(kColumn - form.size(), ' ') : "\n" + std::string(kColumn, ' ');
            out += form + wrapped(o.help, kColumn, kWidth) + "\n";
        }
        // Entries of the retrieve list hold fromWord, so where that differs from word() the list
        // of what a publish cannot carry is passed over.
        if (t.word != t.facts->word()) continue;   // what a publish cannot carry
        for (const NotCarried& n : t.facts->notCarried)
            out += "    " +
                   wrapped(std::string(n.given) + (n.after.empty() ? "" : " after " + joinedWords(n.after)) +
                               (n.modes == Modes::both ? "" : n.modes == Modes::archive ? " in archive mode" : " in collection mode") +
                               (n.carry == Carry::refused ? ": refused, "
                                : n.carry == Carry::noted ? ": sent with a note, "
                                                          : ": taken, ") +
                               std::string(n.why),
                           6, kWidth) +
                   "\n";
    }
    return out;
}

}  // namespace qelhost
