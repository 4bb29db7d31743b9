/*
 * Sets up a single libcurl transfer for the token POST, hands it to httpclient::Perform and sorts
 * the outcome into a reply or an error. PostJSON does not call CheckHttpsURL, so the caller runs
 * that first to get its clearer errors. The easy handle and the header list are owned by locals
 * that outlive the transfer.
 */
#include "pkg/token/http_post.h"

#include <curl/curl.h>

#include <memory>

#include "base/fmt.h"
#include "base/url.h"
#include "pkg/httpclient/exchange.h"

namespace agent::token {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Error CheckHttpsURL(std::string_view url) {
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "https") {
    return base::Errorf(
        "unsupported token URL scheme %q: only https is allowed, so that the "
        "client secret never travels in the clear",
        parsed->scheme);
  }
  if (parsed->host.empty()) return base::New("the token URL has no host");
  return nullptr;
}

base::Result<HttpReply> PostJSON(const base::Context& ctx, const std::string& url,
                                 std::string_view body, const TLSConfig& tls,
                                 base::Duration timeout) {
  httpclient::GlobalInit();
  auto fail = [&url](base::Error err) {
    return base::MakeError<base::URLError>("Post", url, std::move(err));
  };
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail(base::New("unable to set up the HTTP client"));

  std::unique_ptr<curl_slist, ListFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for an
  // interim reply before a larger body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_blob roots{const_cast<char*>(tls.RootCAs.data()), tls.RootCAs.size(), CURL_BLOB_COPY};

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // an empty proxy also disables the environment's
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // With no PEM text the option stays unset and libcurl keeps its default trust store.
  if (!tls.RootCAs.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The size must be set before this copy: without it libcurl would measure the body with strlen
  // and cut it at a NUL byte.
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  httpclient::Exchange ex = httpclient::Perform(ctx, c, timeout, kMaxReplyBody);
  HttpReply reply;
  reply.status = ex.status;
  reply.body = std::move(ex.body);
  // With status 200 and ex.ended false, the partial body is kept beside body_error; with status 0
  // or ex.ended true, the whole call fails.
  if (ex.err) {
    // A failure after the status line came is a failure to read the body.
    if (reply.status > 0 && !ex.ended) {
      reply.body_error = std::move(ex.err);
      return reply;
    }
    return fail(std::move(ex.err));
  }
  return reply;
}

}  // namespace agent::token
