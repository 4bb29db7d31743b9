/*
 * Turns a URL and options into one libcurl transfer. The URL is parsed and the proxy settled
 * before a handle is made, so bad input ends as a BuildError without network traffic. Perform then
 * runs the configured handle, and its outcome is split by whether a status line came.
 */
#include "pkg/httpclient/get.h"

#include <memory>

#include "base/url.h"

namespace agent::httpclient {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Result<Exchange> Get(const base::Context& ctx, const std::string& url,
                           const GetOptions& options) {
  GlobalInit();
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed) return base::MakeError<BuildError>(parsed.error());
  base::Result<std::string> proxy = ProxyFor(*parsed, options.getenv);
  if (!proxy) return base::MakeError<BuildError>(proxy.error());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  // A name with nothing after the colon makes libcurl leave out the header it would add itself.
  // libcurl keeps only the pointer, so the list must live until Perform returns.
  std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Accept:"));
  if (!easy || !headers) {
    return base::MakeError<BuildError>(base::New("unable to set up the HTTP client"));
  }

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.Milliseconds()));
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());  // empty: a direct connection
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");            // the decision above is final
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  Exchange ex = Perform(ctx, c, options.timeout, options.max_body);
  // With status 0 there is no reply to hand over, only the error. A 200 whose body passes max_body
  // is returned as an Exchange with err set.
  if (ex.err && ex.status == 0) {
    return base::MakeError<base::URLError>("Get", url, std::move(ex.err));
  }
  return ex;
}

}  // namespace agent::httpclient
