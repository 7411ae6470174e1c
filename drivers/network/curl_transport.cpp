// SPDX-License-Identifier: MIT
// The network port driver's HTTP transport on libcurl: one easy handle per session, so its
// connection is kept alive from call to call.
#include <curl/curl.h>

#include <mutex>

#include "http_transport.h"

namespace skeinnet {

namespace {

// libcurl may call this several times for one response, so it appends; returning any count other
// than the bytes offered would make the transfer fail.
size_t Collect(char *data, size_t size, size_t count, void *target) {
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

class CurlTransport : public HttpTransport {
  public:
    explicit CurlTransport(const TransportOptions &options) : options_(options) {
        // Global initialisation is process-wide, so it runs once however many transports are made,
        // and before the first easy handle.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        curl_ = curl_easy_init();
        if (!options_.token.empty()) headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + options_.token).c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");
        headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip for larger bodies
    }
    ~CurlTransport() override {
        // The handle keeps a pointer to the header list, so it goes first; freeing a null list
        // does nothing.
        if (curl_) curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }

    // Options stay set on the reused handle, so each call sets the URL, method, body and response
    // target again. The handle must not be used by two threads at once.
    TransportResponse Send(const std::string &method, const std::string &url, const std::string &body) override {
        TransportResponse response;
        if (!curl_) {
            response.error = "libcurl could not make a handle";
            return response;
        }
        CURL *c = curl_;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
        // Limits the whole request, connecting included, in milliseconds.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.timeout_ms);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.timeout_ms);
        if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
        if (!options_.pinned_key.empty()) curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, options_.pinned_key.c_str());
        // Replaces only the method word; POSTFIELDS below still makes the request carry a body.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        // libcurl does not copy the body, so it must outlive the perform call. The explicit size
        // lets it contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
        const CURLcode code = curl_easy_perform(c);
        if (code != CURLE_OK) {
            response.error = curl_easy_strerror(code);
            // Drops whatever part arrived before the failure.
            response.body.clear();
            return response;
        }
        // An HTTP error still counts as a completed transfer: a 404 arrives here with its body and
        // an empty error.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }

  private:
    TransportOptions options_;
    CURL *curl_ = nullptr;
    curl_slist *headers_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpTransport> MakeTransport(const TransportOptions &options) {
    return std::make_unique<CurlTransport>(options);
}

}  // namespace skeinnet
