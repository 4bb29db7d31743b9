/*
 * Runs one HTTP transfer on a caller's curl easy handle and returns status, content type, body and
 * error. Perform drives the handle through a multi handle of its own, so that the end of the
 * context can interrupt the wait. Collect gathers the body up to a limit, and Waker links the
 * context's callback to the loop. Before returning, Perform detaches the handle from the multi
 * handle and from its local buffers.
 */
#include "pkg/httpclient/exchange.h"

#include <memory>
#include <mutex>

#include "base/fmt.h"
#include "base/mutex.h"

namespace agent::httpclient {
namespace {

struct Sink {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t n, void* p) {
  Sink* sink = static_cast<Sink*>(p);
  const size_t len = size * n;
  // The body never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 2 fits and one of 3 ends the transfer.
  if (len > sink->limit - sink->body->size()) {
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

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

void GlobalInit() {
  // Threads that arrive during the first call wait in call_once until curl's global set-up is
  // done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Exchange Perform(const base::Context& ctx, CURL* easy, base::Duration timeout, size_t max_body) {
  GlobalInit();
  Exchange out;
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) {
    out.err = base::New("unable to set up the HTTP client");
    return out;
  }
  Sink sink{&out.body, max_body};
  char errbuf[CURL_ERROR_SIZE] = {};
  // Keeps curl from using signals for its time-outs, which matters in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_multi_add_handle(multi.get(), easy);

  auto [req_ctx, cancel] = base::WithTimeout(ctx, timeout);
  auto waker = std::make_shared<Waker>();
  {
    base::MutexLock l(&waker->mu);
    waker->multi = multi.get();
  }
  // The callback holds its own reference to the waker, so the mutex stays valid even if it runs
  // after Perform has returned.
  base::AfterFuncHandle wake = base::AfterFunc(req_ctx, [waker] {
    base::MutexLock l(&waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      out.err = base::New(curl_multi_strerror(mc));
      break;
    }
    // Completion is tested before the context, so a transfer that has just finished keeps its
    // result even if the time ran out meanwhile.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      break;
    }
    if (req_ctx.IsDone()) {
      out.err = req_ctx.Err();
      out.ended = true;
      break;
    }
    // Sleeps until there is socket activity, a wake-up or 1000 ms have passed. A wake-up sent
    // before the poll begins is not lost: it makes the next poll return at once.
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      out.err = base::New(curl_multi_strerror(mc));
      break;
    }
  }
  wake.Stop();
  {
    base::MutexLock l(&waker->mu);
    waker->multi = nullptr;
  }
  cancel();
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    // The string belongs to the easy handle, so it is copied.
    out.content_type = type;
  }
  curl_multi_remove_handle(multi.get(), easy);
  // The handle outlives this call; it must not point at this frame's buffers.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (!out.err && result != CURLE_OK) {
    // Curl reports the stopped transfer as a mere write error; the flag allows a message that
    // names the limit.
    if (sink.too_large) {
      out.err = base::Errorf("reply body exceeds %d bytes", max_body);
    } else {
      out.err = base::New(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result));
    }
  }
  return out;
}

}  // namespace agent::httpclient
