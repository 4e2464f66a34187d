#include "platform/http/plain_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/strings.h"
#include "platform/http/redact.h"
#include "platform/http/transport.h"

namespace platform::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  Response resp;
  size_t body_limit = 0;
  bool too_large = false;
  const std::function<bool(const sockaddr*, socklen_t)>* allow_address = nullptr;
  bool refused = false;
  std::vector<std::string> header_lines;  // of the latest response
  const TLSConfig* tls = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body_limit && t->resp.body.size() + size * n > t->body_limit) {
    t->resp.body.append(data, t->body_limit - t->resp.body.size());  // kept when the settings ask for a cut body
    t->too_large = true;
    return 0;  // curl stops with a write error
  }
  t->resp.body.append(data, size * n);
  return size * n;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->allow_address && *t->allow_address &&
      !(*t->allow_address)(&address->addr, address->addrlen)) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    t->header_lines.clear();  // a new response (after a redirect or an interim answer)
  } else if (!line.empty()) {
    t->header_lines.push_back(std::move(line));
  }
  return size * n;
}

// Adds the extra trusted CA certificates to curl's OpenSSL context.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const TLSConfig* tls = static_cast<const TLSConfig*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!tls->ca_file.empty() && X509_STORE_load_file(store, tls->ca_file.c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (!tls->ca_pem.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(tls->ca_pem.data(), static_cast<int>(tls->ca_pem.size())), &BIO_free);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  return CURLE_OK;
}

// Lets a context's end wake curl_multi_poll from another thread.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

}  // namespace

const Error ErrAddressRefused = Error::Sentinel("connection to a refused address");

bool IsPublicAddress(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) ||    // 0.0.0.0/8 "this network"
             in(0x0A000000, 8) ||    // 10/8
             in(0x64400000, 10) ||   // 100.64/10 shared
             in(0x7F000000, 8) ||    // loopback
             in(0xA9FE0000, 16) ||   // link-local
             in(0xAC100000, 12) ||   // 172.16/12
             in(0xC0A80000, 16) ||   // 192.168/16
             in(0xE0000000, 4) ||    // multicast
             in(0xF0000000, 4));     // reserved and broadcast
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
    const unsigned char* b = a6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr.s_addr, b + 12, 4);
      return IsPublicAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    return !(IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr) ||
             IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&a6->sin6_addr) ||
             (b[0] & 0xFE) == 0xFC);  // unique local fc00::/7
  }
  return false;
}

PlainClient::PlainClient(PlainSettings settings) : settings_(std::move(settings)) { GlobalInit(); }

Result<Response> PlainClient::Do(const Context& ctx, const Request& request) {
  // The URL's query values and credentials stay out of the text, which reaches logs and the app.
  auto fail = [&](const Error& e) { return Fail(Error::Wrap(e, "Get " + Quote(RedactURL(request.url)) + ": %w")); };
  auto url = URL::Parse(request.url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(Error::Wrap(ErrUnsupportedScheme, "%w " + Quote(url->scheme)));
  }
  std::string proxy_text;  // "" turns the environment's proxy off
  if (!settings_.allow_address) {
    Settings proxy_settings;
    proxy_settings.proxy = settings_.proxy;
    auto proxy = detail::ProxyFor(proxy_settings, *url);
    if (!proxy) return fail(proxy.error());
    if (*proxy) proxy_text = (*proxy)->String();
  }
  if (ctx.Done()) return fail(ctx.Err());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail(Error("curl: cannot create a transfer"));
  CURL* h = easy.get();
  Transfer t;
  t.tls = &settings_.tls;
  t.body_limit = request.body_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &settings_.tls);
  t.allow_address = &settings_.allow_address;
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_text.c_str());
  if (!request.headers.Has("accept-encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    if (value.find_first_of("\r\n") != std::string::npos) {
      return fail(Error("invalid header field value for " + Quote(name)));
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // curl adds "Expect: 100-continue" to larger bodies; browsers do not.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  std::optional<Error> stopped;
  {
    Context::Subscription sub(ctx, [waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });
    int running = 1;
    while (running) {
      if (ctx.Done()) {
        stopped = ctx.Err();
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (!running) break;
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), h);
  if (stopped) return fail(*stopped);
  if (t.too_large && !settings_.truncate_body) return fail(ErrBodyTooLarge);
  if (t.refused) return fail(ErrAddressRefused);
  if (t.too_large) {
    t.resp.body_error = ErrBodyTooLarge;
  } else if (result != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(result);
    if (result == CURLE_UNSUPPORTED_PROTOCOL) return fail(Error::Wrap(ErrUnsupportedScheme, "%w: " + why));
    if (result == CURLE_TOO_MANY_REDIRECTS) return fail(Error("stopped after 10 redirects"));
    return fail(Error(why));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  t.resp.status = static_cast<int>(status);
  t.resp.url = effective ? effective : request.url;
  t.resp.proto = version == CURL_HTTP_VERSION_2_0 ? "HTTP/2.0" : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& line : t.header_lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    t.resp.headers.Add(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
  }
  return std::move(t.resp);
}

}  // namespace platform::http
