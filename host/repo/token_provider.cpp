// The token service of REPOCLI (group 507): a credential provider that hands out the session's
// token for HTTP authentication. The token is the configuration value QEL_TOKEN (kept out of
// traces and messages); the user is QEL_TOKEN_USER, else the host's user id.
#include <cstring>
#include <new>
#include <string>
#include "host/core/host_services_impl.h"
#include "common/plain_text.h"

namespace {

struct TokenProvider : CredentialProvider {
    std::string user;
    std::string token;
};

char* copyText(const std::string& s) {
    auto* p = new (std::nothrow) char[s.size() + 1];
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

StatusCode getCredentials(CredentialProvider* self, int32_t, char** user, int32_t* userLength, char** password,
                          int32_t* passwordLength) {
    auto* t = static_cast<TokenProvider*>(self);
    if (!user || !password) return VX_E_BAD_ARGUMENT;
    *user = copyText(t->user);
    *password = copyText(t->token);
    if (!*user || !*password) {
        delete[] *user;
        delete[] *password;
        *user = *password = nullptr;
        return VX_E_NOMEM;
    }
    if (userLength) *userLength = static_cast<int32_t>(t->user.size());
    if (passwordLength) *passwordLength = static_cast<int32_t>(t->token.size());
    return 0;
}

void freeCredentials(CredentialProvider*, char* user, char* password) {
    if (password) pubWipe(password, std::strlen(password));
    delete[] user;
    delete[] password;
}

void release(CredentialProvider* self) {
    auto* t = static_cast<TokenProvider*>(self);
    pubWipe(t->token);
    delete t;
}

bool configValue(const char* name, std::string& out) {
    char buffer[4096];
    int64_t n = 0;
    if (hostsvc::vxConfigValueGet(name, static_cast<int32_t>(std::strlen(name)), buffer, sizeof buffer, &n) != 0)
        return false;
    out.assign(buffer, static_cast<size_t>(n));
    std::memset(buffer, 0, sizeof buffer);
    return !out.empty();
}

}  // namespace

namespace hostsvc {

// No token configured: VX_E_NO_CREDENTIALS, and no provider.
StatusCode vxTokenProviderCreate(HostSession*, CredentialProvider** out, int32_t) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    auto* t = new (std::nothrow) TokenProvider();
    if (!t) return VX_E_NOMEM;
    t->getCredentials = &getCredentials;
    t->freeCredentials = &freeCredentials;
    t->release = &release;
    if (!configValue("QEL_TOKEN", t->token)) {
        delete t;
        return VX_E_NO_CREDENTIALS;
    }
    if (!configValue("QEL_TOKEN_USER", t->user)) {
        char id[256];
        int32_t n = 0;
        if (vxUserIdGet(id, sizeof id, &n) == 0) t->user.assign(id, static_cast<size_t>(n));
    }
    *out = t;
    return 0;
}

}  // namespace hostsvc
