#include "pkg/token/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/url.h"

namespace agent::token {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t n, void* p) {
  Sink* sink = static_cast<Sink*>(p);
  const size_t len = size * n;
  if (sink->body->size() + len > kMaxReplyBody) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, len);
  return len;
}

// Wakes the transfer loop when the request's context ends. The multi handle is cleared (under
// the lock) before it is freed, so a late wake-up never touches a freed handle.
struct Waker {
  base::Mutex mu;
  CURLM* multi ABSL_GUARDED_BY(mu) = nullptr;
};

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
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
  GlobalInit();
  auto fail = [&url](base::Error err) {
    return base::MakeError<base::URLError>("Post", url, std::move(err));
  };
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return fail(base::New("unable to set up the HTTP client"));

  HttpReply reply;
  Sink sink{&reply.body};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_blob roots{const_cast<char*>(tls.RootCAs.data()), tls.RootCAs.size(), CURL_BLOB_COPY};

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // an empty proxy also disables the environment's
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!tls.RootCAs.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_multi_add_handle(multi.get(), c);

  auto [req_ctx, cancel] = base::WithTimeout(ctx, timeout);
  auto waker = std::make_shared<Waker>();
  {
    base::MutexLock l(&waker->mu);
    waker->multi = multi.get();
  }
  base::AfterFuncHandle wake = base::AfterFunc(req_ctx, [waker] {
    base::MutexLock l(&waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  base::Error err;
  bool ended = false;  // the context ended the exchange
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      err = base::New(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      break;
    }
    if (req_ctx.IsDone()) {
      err = req_ctx.Err();
      ended = true;
      break;
    }
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      err = base::New(curl_multi_strerror(mc));
      break;
    }
  }
  wake.Stop();
  {
    base::MutexLock l(&waker->mu);
    waker->multi = nullptr;
  }
  cancel();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_multi_remove_handle(multi.get(), c);

  if (!err && result != CURLE_OK) {
    if (sink.too_large) {
      err = base::Errorf("reply body exceeds %d bytes", kMaxReplyBody);
    } else {
      err = base::New(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result));
    }
  }
  if (err) {
    // A failure after the status line came is a failure to read the body.
    if (reply.status > 0 && !ended) {
      reply.body_error = std::move(err);
      return reply;
    }
    return fail(std::move(err));
  }
  return reply;
}

}  // namespace agent::token
