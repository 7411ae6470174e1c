// SPDX-License-Identifier: MIT
// The network port driver's HTTP transport on WinHTTP: one WinHTTP session per driver session,
// whose pool keeps the connection alive from call to call. With a CA file, WinHTTP's own check
// against the system's store is turned off for an unknown root and the server's chain is checked
// here instead, against that one certificate as its root; so is a pinned public key. The check
// runs when WinHTTP is about to send a request (WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, after
// the handshake), and a certificate that fails closes the request and fails the call. WinHTTP may
// have the headers out by then, so the token goes only on a connection whose certificate has
// already passed: a token-less hello first proves each new connection.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "http_transport.h"

namespace skeinnet {

namespace {

constexpr DWORD kReadChunk = 4096;

std::wstring Wide(const std::string &text) {
    if (text.empty()) return L"";
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

std::string Narrow(const std::wstring &text) {
    if (text.empty()) return "";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], size, nullptr, nullptr);
    return narrow;
}

// What a failed WinHTTP call means, in words, with its code.
std::string Explain(DWORD code) {
    const char *what = nullptr;
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT: what = "timed out"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: what = "could not connect"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: what = "the connection was reset or closed"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: what = "the server's name was not resolved"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: what = "the server's answer is not HTTP"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: what = "TLS: the server's certificate was refused"; break;
    case ERROR_WINHTTP_INVALID_URL: case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: what = "not a URL WinHTTP takes"; break;
    default: break;
    }
    return std::string(what ? what : "WinHTTP failed") + " (error " + std::to_string(code) + ")";
}

// The certificate in a PEM or DER file; null when it holds none.
PCCERT_CONTEXT LoadCertificate(const std::string &path, std::string *error) {
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "CAFile " + path + ": cannot be read";
        return nullptr;
    }
    std::vector<BYTE> contents;
    BYTE chunk[kReadChunk];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) contents.insert(contents.end(), chunk, chunk + got);
    CloseHandle(file);
    std::vector<BYTE> der;
    DWORD der_size = 0;
    if (CryptStringToBinaryA(reinterpret_cast<const char *>(contents.data()), static_cast<DWORD>(contents.size()),
                             CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr, nullptr)) {
        der.resize(der_size);
        CryptStringToBinaryA(reinterpret_cast<const char *>(contents.data()), static_cast<DWORD>(contents.size()),
                             CRYPT_STRING_BASE64HEADER, der.data(), &der_size, nullptr, nullptr);
    } else {
        der = contents;
    }
    PCCERT_CONTEXT certificate =
        der.empty() ? nullptr : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!certificate) *error = "CAFile " + path + ": holds no certificate (PEM or DER)";
    return certificate;
}

// Whether the server's certificate chains up to the CA of a CA file. The chain is built by the
// system's engine with the CA (and what the server sent) as extra certificates; it must be free of
// every fault but an unknown root, and its root must be the CA byte for byte. (An engine with the
// CA as its exclusive root would say the same, but Wine refuses to make one.)
bool ChainsTo(PCCERT_CONTEXT server, PCCERT_CONTEXT ca) {
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!extra) return false;
    bool trusted = CertAddCertificateContextToStore(extra, ca, CERT_STORE_ADD_ALWAYS, nullptr);
    for (PCCERT_CONTEXT sent = nullptr; trusted && (sent = CertEnumCertificatesInStore(server->hCertStore, sent));)
        CertAddCertificateContextToStore(extra, sent, CERT_STORE_ADD_USE_EXISTING, nullptr);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    trusted = trusted && CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain);
    if (trusted) {
        const DWORD faults = chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
        const CERT_SIMPLE_CHAIN *simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        const CERT_CONTEXT *root = simple && simple->cElement > 0 ? simple->rgpElement[simple->cElement - 1]->pCertContext : nullptr;
        trusted = faults == CERT_TRUST_NO_ERROR && chain->cChain == 1 && root && root->cbCertEncoded == ca->cbCertEncoded &&
                  std::memcmp(root->pbCertEncoded, ca->pbCertEncoded, ca->cbCertEncoded) == 0;
        CertFreeCertificateChain(chain);
    }
    CertCloseStore(extra, 0);
    return trusted;
}

// "sha256//" and the base64 SHA-256 of the certificate's public key (its DER SubjectPublicKeyInfo),
// the form of a PinnedKey; empty when it cannot be computed.
std::string KeyPin(PCCERT_CONTEXT certificate) {
    DWORD der_size = 0;
    CERT_PUBLIC_KEY_INFO *key = &certificate->pCertInfo->SubjectPublicKeyInfo;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, nullptr, &der_size)) return "";
    std::vector<BYTE> der(der_size);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, der.data(), &der_size)) return "";
    BYTE digest[32];
    DWORD digest_size = sizeof digest;
    if (!CryptHashCertificate(0, CALG_SHA_256, 0, der.data(), der_size, digest, &digest_size)) return "";
    DWORD text_size = 0;
    const DWORD form = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(digest, digest_size, form, nullptr, &text_size)) return "";
    std::string text(text_size, '\0');
    if (!CryptBinaryToStringA(digest, digest_size, form, &text[0], &text_size)) return "";
    text.resize(text_size);
    return "sha256//" + text;
}

// What a server's certificate must also have, beyond WinHTTP's own checks: a chain that ends in
// the CA file's certificate, and a public key that is one of the pinned ones (";" between them).
class ServerCheck {
  public:
    ServerCheck(PCCERT_CONTEXT ca, const std::string &ca_file, const std::string &pins) : ca_(ca), ca_file_(ca_file) {
        for (size_t at = 0; at <= pins.size() && !pins.empty();) {
            const size_t end = std::min(pins.find(';', at), pins.size());
            if (end > at) pins_.push_back(pins.substr(at, end - at));
            at = end + 1;
        }
    }
    ~ServerCheck() {
        if (ca_) CertFreeCertificateContext(ca_);
    }
    ServerCheck(const ServerCheck &) = delete;
    ServerCheck &operator=(const ServerCheck &) = delete;

    bool has_ca() const { return ca_ != nullptr; }

    // Empty when the server passes; else why not.
    std::string Refusal(PCCERT_CONTEXT server) const {
        if (ca_ && !ChainsTo(server, ca_)) return "the server's certificate does not chain to CAFile " + ca_file_;
        if (pins_.empty()) return "";
        const std::string pin = KeyPin(server);
        for (const std::string &pinned : pins_)
            if (pin == pinned) return "";
        return "the server's public key is not the PinnedKey";
    }

  private:
    PCCERT_CONTEXT ca_;
    std::string ca_file_;
    std::vector<std::string> pins_;
};

// Per request: the check to make and what it found.
struct RequestCheck {
    const ServerCheck *check = nullptr;
    bool carries_token = false;
    bool token_held_back = false;  // a new connection took the token off this request
    std::string refusal;           // not empty: the callback closed the request
};

// WinHTTP opened a new connection for the request (after the handshake, before the request is
// put together): the token comes off, as this connection's certificate is not yet known good.
// WinHTTP is about to send the request: a certificate that fails the check gets the request
// closed, which WinHTTP answers by not sending it (Wine sends the headers all the same); the body
// is written only after this verdict.
void CALLBACK OnRequestStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    auto *pending = reinterpret_cast<RequestCheck *>(context);
    if (!pending || !pending->check || !pending->refusal.empty()) return;
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
        if (!pending->carries_token || pending->token_held_back) return;
        pending->token_held_back = true;
        if (!WinHttpAddRequestHeaders(request, L"Authorization:", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_REPLACE)) {
            pending->refusal = "the token could not be held back from a new connection";
            WinHttpCloseHandle(request);
        }
        return;
    }
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) return;
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server)
        pending->refusal = "the server's certificate could not be read";
    else
        pending->refusal = pending->check->Refusal(server);
    if (server) CertFreeCertificateContext(server);
    if (!pending->refusal.empty()) WinHttpCloseHandle(request);
}

// A request's answer, or why there is none; held_back when the request went without its token
// (and without its body) because WinHTTP put it on a new connection.
struct Exchanged {
    TransportResponse response;
    bool held_back = false;
};

class WinHttpTransport : public HttpTransport {
  public:
    explicit WinHttpTransport(const TransportOptions &options) : options_(options) {
        session_ = WinHttpOpen(L"skeinnet/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session_) {
            const int ms = static_cast<int>(options_.timeout_ms);
            WinHttpSetTimeouts(session_, ms, ms, ms, ms);
        }
        headers_ = L"Content-Type: application/octet-stream\r\n";
        if (!options_.token.empty()) token_header_ = L"Authorization: Bearer " + Wide(options_.token) + L"\r\n";
        PCCERT_CONTEXT ca = options_.ca_file.empty() ? nullptr : LoadCertificate(options_.ca_file, &setup_error_);
        if (!options_.pinned_key.empty() && options_.pinned_key.compare(0, 8, "sha256//") != 0)
            setup_error_ = "PinnedKey \"" + options_.pinned_key + "\" is not sha256//BASE64";
        if (ca || !options_.pinned_key.empty())
            check_ = std::make_unique<ServerCheck>(ca, options_.ca_file, options_.pinned_key);
    }
    ~WinHttpTransport() override {
        if (connection_) WinHttpCloseHandle(connection_);
        if (session_) WinHttpCloseHandle(session_);
    }

    // With a certificate checked here, WinHTTP would put the token on a new connection before
    // the check could run; so the token goes only on a connection already checked: a new one is
    // first asked for the hello without it (one round trip per connection), and a request that
    // WinHTTP puts on a new connection all the same goes without its token, is dropped, and is
    // sent again after a hello.
    TransportResponse Send(const std::string &method, const std::string &url, const std::string &body) override {
        const bool guarded = check_ && !token_header_.empty() && Secure(url);
        if (guarded && !proven_) {
            Exchanged hello = Exchange("GET", options_.hello_url, "", false);
            if (hello.response.status == 0) return hello.response;
            proven_ = true;
        }
        Exchanged sent = Exchange(method, url, body, true);
        if (!sent.held_back) return sent.response;
        proven_ = false;
        Exchanged hello = Exchange("GET", options_.hello_url, "", false);
        if (hello.response.status == 0) return hello.response;
        proven_ = true;
        sent = Exchange(method, url, body, true);
        if (sent.held_back) {
            proven_ = false;
            sent.response.error = "the server's connections do not stay open from one request to the next";
        }
        return sent.response;
    }

  private:
    static bool Secure(const std::string &url) { return url.compare(0, 8, "https://") == 0; }

    // One request and its answer; with_token: it carries the token, unless WinHTTP puts it on a
    // new connection while a certificate is checked here.
    Exchanged Exchange(const std::string &method, const std::string &url, const std::string &body, bool with_token) {
        Exchanged out;
        TransportResponse &response = out.response;
        if (!session_) {
            response.error = "WinHTTP could not open a session: " + Explain(GetLastError());
            return out;
        }
        if (!setup_error_.empty()) {
            response.error = setup_error_;
            return out;
        }
        const std::wstring wide_url = Wide(url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) {
            response.error = "not a URL: " + url;
            return out;
        }
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (!Connect(host, parts.nPort)) {
            response.error = "WinHTTP could not address " + Narrow(host) + ": " + Explain(GetLastError());
            return out;
        }

        HINTERNET request = WinHttpOpenRequest(connection_, Wide(method).c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
        if (!request) {
            response.error = Explain(GetLastError());
            return out;
        }
        const std::wstring headers = with_token ? headers_ + token_header_ : headers_;
        RequestCheck pending;
        const bool checked_here = secure && check_;
        if (checked_here) {
            // The server's certificate is checked in OnRequestStatus; with a CA file, WinHTTP lets
            // an unknown root pass for it, its other checks (name, dates, usage) stay on.
            DWORD flags = 0;
            DWORD size = sizeof flags;
            WinHttpQueryOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size);
            if (check_->has_ca()) flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            pending.check = check_.get();
            pending.carries_token = with_token && !token_header_.empty();
            if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags) ||
                WinHttpSetStatusCallback(request, OnRequestStatus,
                                         WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER | WINHTTP_CALLBACK_STATUS_SENDING_REQUEST,
                                         0) == WINHTTP_INVALID_STATUS_CALLBACK) {
                response.error = "WinHTTP would not take the certificate check: " + Explain(GetLastError());
                WinHttpCloseHandle(request);
                return out;
            }
        }
        // Checked here, the body follows the verdict; otherwise it goes with the headers.
        const DWORD size = static_cast<DWORD>(body.size());
        void *with_headers = size && !checked_here ? const_cast<char *>(body.data()) : WINHTTP_NO_REQUEST_DATA;
        bool sent = WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), with_headers,
                                       with_headers ? size : 0, size, reinterpret_cast<DWORD_PTR>(&pending)) &&
                    pending.refusal.empty();
        if (sent && pending.token_held_back) {
            // Nothing of it is wanted: dropped with its connection, before its body.
            WinHttpCloseHandle(request);
            out.held_back = true;
            return out;
        }
        DWORD written = 0;
        if (sent && checked_here && size) sent = WinHttpWriteData(request, body.data(), size, &written) && written == size;
        sent = sent && WinHttpReceiveResponse(request, nullptr);
        if (!sent) {
            response.error = pending.refusal.empty() ? Explain(GetLastError()) : "TLS: " + pending.refusal;
            if (pending.refusal.empty()) WinHttpCloseHandle(request);
            return out;
        }
        DWORD status = 0;
        DWORD status_size = sizeof status;
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                                 &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
            response.error = Explain(GetLastError());
            WinHttpCloseHandle(request);
            return out;
        }
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request, &available)) {
                response.error = Explain(GetLastError());
                response.body.clear();
                WinHttpCloseHandle(request);
                return out;
            }
            if (available == 0) break;
            const size_t at = response.body.size();
            response.body.resize(at + available);
            DWORD got = 0;
            if (!WinHttpReadData(request, &response.body[at], available, &got)) {
                response.error = Explain(GetLastError());
                response.body.clear();
                WinHttpCloseHandle(request);
                return out;
            }
            response.body.resize(at + got);
        }
        WinHttpCloseHandle(request);  // read to the end: the connection goes back to the pool
        response.status = static_cast<long>(status);
        return out;
    }

    // One connection handle per server; the session's pool keeps its socket open between calls.
    bool Connect(const std::wstring &host, INTERNET_PORT port) {
        if (connection_ && host == host_ && port == port_) return true;
        if (connection_) WinHttpCloseHandle(connection_);
        connection_ = WinHttpConnect(session_, host.c_str(), port, 0);
        host_ = host;
        port_ = port;
        return connection_ != nullptr;
    }

    TransportOptions options_;
    HINTERNET session_ = nullptr;
    HINTERNET connection_ = nullptr;
    std::wstring host_;
    INTERNET_PORT port_ = 0;
    std::wstring headers_;
    std::wstring token_header_;  // empty without a token
    bool proven_ = false;  // the pooled connection's certificate passed the check before the token went on it
    std::unique_ptr<ServerCheck> check_;  // a CA file or pinned key to check here
    std::string setup_error_;  // a CA file or pin that cannot be used fails every call, saying why
};

}  // namespace

std::unique_ptr<HttpTransport> MakeTransport(const TransportOptions &options) {
    return std::make_unique<WinHttpTransport>(options);
}

}  // namespace skeinnet
