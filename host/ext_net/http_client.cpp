// What a client keeps between requests: the shared connection cache, idle easy handles by
// server and credentials, the schemes servers asked for, and multi handles for transfers.
#include "host/ext_net/http_request.h"

namespace qelnet::http {

constexpr size_t kIdleHandles = 8;

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ClientImpl*>(user)->shareLocks[data].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* user) { static_cast<ClientImpl*>(user)->shareLocks[data].unlock(); }

// Origin and credentials (passwords only as a hash): requests with the same key may take over
// each other's handle and scheme.
std::string clientKey(const std::string& url, const std::string& user, const std::string& password,
                      const std::string& proxy, const std::string& proxyUser, const std::string& proxyPassword) {
    std::string origin(PubUrl::parse(url).originOrText());
    size_t h = std::hash<std::string>{}(password) ^ (std::hash<std::string>{}(proxyPassword) << 1);
    return origin + '\n' + user + '\n' + proxy + '\n' + proxyUser + '\n' + std::to_string(h);
}

void rememberSchemes(RequestImpl* r) {
    if (!r->client) return;
    std::lock_guard lock(r->client->mutex);
    auto& known = r->client->schemes[r->clientKey];
    if (r->authPicked) known.first = r->authPicked;
    if (r->proxyAuthPicked) known.second = r->proxyAuthPicked;
}

// A handle of a released request for the same key, with the schemes known for it; else a new
// handle on the client's share.
CURL* takeHandle(RequestImpl* r) {
    ClientImpl* c = r->client;
    std::lock_guard lock(c->mutex);
    c->refs++;
    if (auto it = c->schemes.find(r->clientKey); it != c->schemes.end()) {
        r->authPicked = it->second.first;
        r->proxyAuthPicked = it->second.second;
    }
    for (size_t i = c->idle.size(); i-- > 0;)
        if (c->idle[i].key == r->clientKey) {
            CURL* curl = c->idle[i].curl;
            r->primed = c->idle[i].primed;
            c->idle.erase(c->idle.begin() + static_cast<std::ptrdiff_t>(i));
            return curl;
        }
    CURL* curl = curl_easy_init();
    if (curl && c->share) curl_easy_setopt(curl, CURLOPT_SHARE, c->share);
    return curl;
}

void giveBackHandle(RequestImpl* r) {
    ClientImpl* c = r->client;
    // The request's buffers and callbacks go with it: an idle handle points at none of them.
    curlDropRequestState(r->curl);
    CURL* drop = nullptr;
    {
        std::lock_guard lock(c->mutex);
        c->idle.push_back({r->clientKey, r->curl, r->primed});
        if (c->idle.size() > kIdleHandles) {
            drop = c->idle.front().curl;
            c->idle.erase(c->idle.begin());
        }
    }
    if (drop) curl_easy_cleanup(drop);
    r->curl = nullptr;
    clientRelease(c);
}

void clientRelease(ClientImpl* c) {
    {
        std::lock_guard lock(c->mutex);
        if (--c->refs > 0) return;
    }
    for (auto& i : c->idle) curl_easy_cleanup(i.curl);
    for (CURLM* m : c->idleMultis) curl_multi_cleanup(m);
    if (c->share) curl_share_cleanup(c->share);
    delete c;
}

// Runs the request's transfer on a multi handle the client keeps (one per transfer running at
// once), so that a session's requests do not each make and drop one.
CURLcode performWaiting(RequestImpl* r, StatusCode* waitStatus) {
    ClientImpl* c = r->client;
    CURLM* multi = nullptr;
    if (c && r->wait && r->wait->sleep) {
        {
            std::lock_guard lock(c->mutex);
            if (!c->idleMultis.empty()) {
                multi = c->idleMultis.back();
                c->idleMultis.pop_back();
            }
        }
        if (!multi) multi = curl_multi_init();
    }
    CURLcode rc = curlPerformWaiting(r->curl, r->wait, waitStatus, multi);
    if (multi) {
        std::lock_guard lock(c->mutex);
        c->idleMultis.push_back(multi);
    }
    return rc;
}

}  // namespace qelnet::http
