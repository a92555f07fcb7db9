// What curl calls during a transfer: the trace, the answer's header lines (status, challenges,
// framing), its body (bounded, handed to the sink, the collected reply or the parser) and the
// request's body (a fixed text or the caller's producer).
#include "host/ext_net/http_request.h"

namespace qelnet::http {

bool ciStartsWith(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

void traceLine(RequestImpl* r, std::string_view prefix, std::string_view text) {
    if (!r->trace || r->trace->stamp != kJournalStamp || !r->trace->log) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line(prefix);
    if (ciStartsWith(text, "authorization:")) line += "Authorization: [redacted]";
    else if (ciStartsWith(text, "proxy-authorization:")) line += "Proxy-Authorization: [redacted]";
    else line += text;
    // Keep a password out of a line even where it was never meant to appear.
    for (const std::string* secret : {&r->password, &r->proxyPassword}) {
        if (secret->size() < 2) continue;
        for (size_t at; (at = line.find(*secret)) != std::string::npos;) line.replace(at, secret->size(), "[redacted]");
    }
    Insertion ins = insText(line.data(), static_cast<int64_t>(line.size()));
    r->trace->log(r->trace, 1, VX_N_HTTP_TRACE, &ins, 1);
}

int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* r = static_cast<RequestImpl*>(user);
    std::string_view text(data, size);
    switch (type) {
        case CURLINFO_TEXT: traceLine(r, "* ", text); break;
        case CURLINFO_HEADER_OUT: {
            // One call carries the whole header block.
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string_view::npos) end = text.size();
                std::string_view line = text.substr(start, end - start);
                if (!line.empty() && line != "\r") traceLine(r, "> ", line);
                start = end + 1;
            }
            break;
        }
        case CURLINFO_HEADER_IN: traceLine(r, "< ", text); break;
        default: break;   // bodies are not traced
    }
    return 0;
}

// The scheme a challenge names (its first word); schemes we do not speak count as none.
long schemeOf(std::string_view challenge) {
    if (ciStartsWith(challenge, "digest") && (challenge.size() == 6 || challenge[6] == ' ')) return CURLAUTH_DIGEST;
    if (ciStartsWith(challenge, "basic") && (challenge.size() == 5 || challenge[5] == ' ')) return CURLAUTH_BASIC;
    return 0;
}

// The algorithm a Digest challenge names ("MD5" when it names none).
std::string digestAlgorithm(std::string_view challenge) {
    std::string lowerCase(challenge);
    std::transform(lowerCase.begin(), lowerCase.end(), lowerCase.begin(), ::tolower);
    for (size_t at = lowerCase.find("algorithm"); at != std::string::npos; at = lowerCase.find("algorithm", at + 1)) {
        if (at > 0 && lowerCase[at - 1] != ' ' && lowerCase[at - 1] != ',') continue;
        size_t eq = lowerCase.find_first_not_of(" ", at + 9);
        if (eq == std::string::npos || lowerCase[eq] != '=') continue;
        size_t start = lowerCase.find_first_not_of(" \"", eq + 1);
        if (start == std::string::npos) break;
        size_t end = lowerCase.find_first_of(" \",", start);
        return std::string(challenge.substr(start, std::min<size_t>(end == std::string::npos ? challenge.size() : end, start + 40) - start));
    }
    return "MD5";
}

// The algorithms curl's Digest answers.
bool digestSpoken(std::string algorithm) {
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(), ::toupper);
    for (const char* known : {"MD5", "MD5-SESS", "SHA-256", "SHA-256-SESS", "SHA-512-256", "SHA-512-256-SESS"})
        if (algorithm == known) return true;
    return false;
}

// A Content-Length value as a number; false when it is none (not digits, or past 63 bits).
bool readLength(std::string_view v, int64_t* out) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
    *out = std::stoll(std::string(v));
    return true;
}

// What the header of the answer says of its body's framing and coding.
void noteBodyHeader(RequestImpl* r, const std::string& name, const std::string& value) {
    if (ciStartsWith(name, "content-length") && name.size() == 14) {
        int64_t n = 0;
        if (!readLength(value, &n) || (r->contentLength >= 0 && r->contentLength != n)) r->contentLengthBad = true;
        else r->contentLength = n;
    } else if (ciStartsWith(name, "transfer-encoding") && name.size() == 17) {
        std::string v = value;
        std::transform(v.begin(), v.end(), v.begin(), ::tolower);
        r->chunked = v.find("chunked") != std::string::npos;
    } else if (ciStartsWith(name, "content-encoding") && name.size() == 16) {
        std::string v = value;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        if (!ciStartsWith(v, "identity") || v.size() != 8) r->contentEncoding = v.substr(0, 100);
    }
}

// A final answer before the request's body went whole leaves a connection nobody can trust:
// the server may read on and drop the rest of the body (taking the next request for it), or
// wait for it forever. The connection is closed once the exchange ends, never used again.
// A refused expectation too, before any of the body went: the server may still wait for it.
// An answer before a body that never started (a login's challenge) leaves it as it was.
// A refused expectation ends the exchange at once (false): curl would otherwise send the request
// again by itself with the expectation the caller's headers still carry; the exchange sends it
// again without.
bool takeEarlyAnswer(RequestImpl* r, int32_t code) {
    const Exchange* ex = r->sending;
    if (!ex) return true;
    if (!ex->bodyWhole && (ex->bodyStarted || code == 417)) curl_easy_setopt(r->curl, CURLOPT_FORBID_REUSE, 1L);
    if (code != 417 || !r->askedContinue) return true;
    r->expectRefused = true;
    return false;
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<RequestImpl*>(user);
    size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!r->stale.see(line)) return 0;   // a stale-nonce loop: the transfer ends here
    if (line.rfind("HTTP/", 0) == 0) {
        r->statusLines++;
        r->responseHeaders.clear();
        r->answerCode = 0;
        r->contentLength = -1;
        r->contentLengthBad = r->chunked = false;
        r->contentEncoding.clear();
        // "HTTP/1.1 404 Not Found"
        size_t sp1 = line.find(' ');
        if (sp1 != std::string::npos) {
            int32_t code = std::atoi(line.c_str() + sp1 + 1);
            r->answerCode = code;
            if (code == 100) r->sawContinue = true;
            size_t sp2 = line.find(' ', sp1 + 1);
            // The phrase is the server's text: bounded here, escaped where it is shown.
            if (code > 0 && sp2 != std::string::npos) r->reasons[code] = line.substr(sp2 + 1, 200);
            if (code >= 200 && !takeEarlyAnswer(r, code)) return 0;
        }
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        std::string name = line.substr(0, colon);
        if (r->answerCode == 401 && ciStartsWith(name, "www-authenticate") && name.size() == 16) {
            long scheme = schemeOf(value);
            r->challenged |= scheme;
            if (scheme == CURLAUTH_DIGEST) {
                std::string algorithm = digestAlgorithm(value);
                if (digestSpoken(algorithm)) r->digestUsable = true;
                else r->digestAlgorithm = algorithm;
            }
        }
        if (r->answerCode == 407 && ciStartsWith(name, "proxy-authenticate") && name.size() == 18)
            r->proxyChallenged |= schemeOf(value);
        noteBodyHeader(r, name, value);
        if (r->responseHeaders.size() < 100) r->responseHeaders.emplace_back(std::move(name), value);
    }
    return n;
}

long responseCode(RequestImpl* r) {
    long code = 0;
    curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Counts "</response>" (with any prefix) in the reply as it comes, for a message about where a
// cut reply ended.
void countResponsesEnded(Exchange& ex, std::string_view data) {
    constexpr size_t kKeep = 64;
    std::string text = ex.tail;
    text.append(data);
    const size_t fresh = ex.tail.size();
    for (size_t at = text.find("response>"); at != std::string::npos; at = text.find("response>", at + 1)) {
        if (at + 9 <= fresh) continue;   // counted with the bytes before
        // Only the 40 bytes before are looked at: a reply of many bare "response>" costs no more.
        const size_t from = at > 40 ? at - 40 : 0;
        const size_t open = std::string_view(text).substr(from, at - from).rfind("</");
        if (open == std::string_view::npos) continue;
        std::string_view prefix(text.data() + from + open + 2, at - from - open - 2);
        if (prefix.empty() || (prefix.back() == ':' && prefix.find_first_of(" <>/\"") == std::string_view::npos))
            ex.responsesEnded++;
    }
    ex.tail = text.size() > kKeep ? text.substr(text.size() - kKeep) : text;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    long code = responseCode(ex->req);
    if (code < 200 || code > 299) {
        // Only 2xx bodies reach the caller; of any other, a few KiB are read and no more.
        ex->otherBody += static_cast<int64_t>(n);
        if (ex->otherBody <= static_cast<int64_t>(kErrorBodyLimit)) return n;
        ex->otherBodyCut = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // We never ask for a coding. A body we do not keep, or an XML reply (a coded one is no
    // document), is read whatever its label; a GET body is the stored file only at its listed
    // length (proved at its end), and without one a labelled body is not known to be the file.
    if (!ex->req->contentEncoding.empty() && ex->sink && ex->req->expectedBody < 0) {
        ex->unaskedEncoding = true;
        return CURL_WRITEFUNC_ERROR;
    }
    ex->received += static_cast<int64_t>(n);
    if (ex->sink && ex->req->expectedBody >= 0 &&
        (ex->received > ex->req->expectedBody ||
         (ex->req->contentLength >= 0 && ex->req->contentLength != ex->req->expectedBody))) {
        ex->overLength = true;   // more than the listing gave: not read on
        return CURL_WRITEFUNC_ERROR;
    }
    if (ex->streamLimit > 0 && ex->received > ex->streamLimit) {
        ex->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (ex->stream && code != 207) {
        ex->otherBody += static_cast<int64_t>(n);   // no multistatus: not read beyond a few KiB
        if (ex->otherBody <= static_cast<int64_t>(kErrorBodyLimit)) return n;
        ex->otherBodyCut = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (code == 207) countResponsesEnded(*ex, std::string_view(data, n));
    if (ex->stream) return replyStreamFeed(ex->stream, data, n) ? n : CURL_WRITEFUNC_ERROR;
    if (ex->collect) {
        if (ex->collected.size() + n > ex->collectLimit) {
            ex->tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        ex->collected.append(data, n);
        return n;
    }
    if (!ex->sink || n == 0) return n;
    StatusCode st = ex->sink->consume(ex->sink, data, static_cast<int64_t>(n), 0);
    if (st) {
        ex->callbackStatus = st;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

void noteHanded(Exchange* ex, size_t n) {
    ex->handed += static_cast<int64_t>(n);
    bool whole = ex->bodyLength >= 0 ? ex->handed >= ex->bodyLength : ex->producerDone && ex->blockLeft == 0;
    if (whole && !ex->bodyWhole) ex->linesAtWhole = ex->req->statusLines;
    ex->bodyWhole = whole;
}

size_t readCallback(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t room = size * count;
    ex->bodyStarted = true;
    if (!ex->producer) {
        size_t n = std::min(room, ex->fixedBody.size() - ex->fixedOffset);
        std::memcpy(buffer, ex->fixedBody.data() + ex->fixedOffset, n);
        ex->fixedOffset += n;
        noteHanded(ex, n);
        return n;
    }
    if (ex->replaying && ex->replayOffset < ex->replay.size()) {
        size_t n = std::min(room, ex->replay.size() - ex->replayOffset);
        std::memcpy(buffer, ex->replay.data() + ex->replayOffset, n);
        ex->replayOffset += n;
        noteHanded(ex, n);
        return n;
    }
    // Once the server said 100 Continue it cannot refuse the expectation any more.
    if (ex->keepReplay && ex->req->sawContinue) {
        ex->keepReplay = false;
        std::string().swap(ex->replay);
    }
    while (ex->blockLeft == 0 && !ex->producerDone) {
        const void* data = nullptr;
        int64_t length = 0;
        ex->producerStarted = true;
        StatusCode st = ex->producer->produce(ex->producer, &data, &length);
        if (st == PUB_CB_END_OF_DATA) {
            ex->producerDone = true;
        } else if (st) {
            ex->callbackStatus = st;
            return CURL_READFUNC_ABORT;
        } else {
            ex->block = static_cast<const char*>(data);
            ex->blockLeft = (data && length > 0) ? length : 0;
        }
    }
    size_t n = std::min(room, static_cast<size_t>(ex->blockLeft));
    if (n) std::memcpy(buffer, ex->block, n);
    if (ex->keepReplay && n) {
        if (ex->replay.size() + n > kReplayLimit) {
            ex->keepReplay = false;
            ex->replayLost = true;
            std::string().swap(ex->replay);
        } else {
            ex->replay.append(ex->block, n);
        }
    }
    ex->block += n;
    ex->blockLeft -= static_cast<int64_t>(n);
    noteHanded(ex, n);
    return n;
}

int seekCallback(void* user, curl_off_t offset, int origin) {
    auto* ex = static_cast<Exchange*>(user);
    // curl sends a request again by itself when a reused connection gave back nothing; a change
    // whose body went whole may have been carried out, and is not sent again blindly.
    // A body asked for again by an answer (a login's challenge) goes again.
    if (ex->change && ex->bodyWhole && ex->req->statusLines == ex->linesAtWhole) return CURL_SEEKFUNC_CANTSEEK;
    if (!ex->producer && origin == SEEK_SET && offset >= 0 && static_cast<size_t>(offset) <= ex->fixedBody.size()) {
        ex->fixedOffset = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
    return CURL_SEEKFUNC_CANTSEEK;
}

}  // namespace qelnet::http
