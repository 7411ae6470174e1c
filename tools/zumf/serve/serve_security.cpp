// SPDX-License-Identifier: MIT
#include "serve_security.h"

#include <arpa/inet.h>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "../common.h"
#include "../secret_file.h"

namespace zumf_tool::serve {

namespace {

constexpr char kBearer[] = "Bearer ";

}  // namespace

std::string ReadTokenFile(const std::string &path) { return ReadSecretFile(path, "--token-file", "token"); }

bool IsLoopback(const std::string &host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

void CheckListenRules(const ServeOptions &options) {
    if (options.tls_cert.empty() != options.tls_key.empty())
        throw Failure::Usage("--tls-cert and --tls-key go together: give both or neither");
    if (IsLoopback(options.listen_host)) return;
    const bool tls = !options.tls_cert.empty();
    const bool token = !options.token_file.empty();
    if (!tls || !token)
        throw Failure::Usage("--listen " + options.listen_host + ": beyond loopback the server needs TLS and a token (" +
                             std::string(!tls && !token ? "--tls-cert/--tls-key and --token-file are"
                                         : !tls          ? "--tls-cert/--tls-key are"
                                                         : "--token-file is") +
                             " missing); nothing is served");
}

bool BearerMatches(const std::string &authorization, const std::string &token) {
    const size_t prefix = sizeof kBearer - 1;
    const bool scheme = authorization.size() >= prefix && authorization.compare(0, prefix, kBearer) == 0;
    const std::string offered = scheme ? authorization.substr(prefix) : std::string();
    // Digests of equal length, so neither the length nor the first difference shows in the time.
    unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(offered.data()), offered.size(), a);
    SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), b);
    return (CRYPTO_memcmp(a, b, sizeof a) == 0) & scheme;
}

}  // namespace zumf_tool::serve
