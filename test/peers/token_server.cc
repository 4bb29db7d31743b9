/*
 * Runs a small HTTPS server in which one accept task starts a task for each connection. That task
 * does the TLS handshake, reads one request, records it, waits while the server is stalled, then
 * sends the current reply and closes the socket. Tests and tasks meet in the state under mu_, with
 * changed_ waking both stalled connections and waiting tests. Stop depends on its order: mark
 * stopping and unblock the tasks, wait for them to end, and only then free the listener and the
 * TLS context they use.
 */
#include "test/peers/token_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/fmt.h"

namespace agent::test::peers {
namespace {

SSL_CTX* Ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// The context takes its own references to the certificate and key, so the local ones are released
// on success and failure alike. OpenSSL's free functions accept null, so a failed parse needs no
// path of its own.
base::Error LoadIdentity(SSL_CTX* ctx, const Pki& pki) {
  BIO* cert_bio = BIO_new_mem_buf(pki.server_cert_pem.data(), pki.server_cert_pem.size());
  BIO* key_bio = BIO_new_mem_buf(pki.server_key_pem.data(), pki.server_key_pem.size());
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ok ? nullptr : base::New("token server: unable to load the server certificate");
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Comparing the sizes first keeps strncasecmp inside both views, which need not end in a null
// character.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Parses the head of a request (everything before the blank line).
bool ParseHead(std::string_view head, TokenRequest* req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // For "POST /oauth/token HTTP/1.1" sp1 is 4 and sp2 is 17, so the target is the 12 characters
  // from index 5. A line with a single space makes both equal and is rejected.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // The last header line has no line end, because the caller cuts the head before the blank line;
  // eol is then npos, substr takes the rest and the loop ends. Lines without a colon are skipped.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                              std::string(Trim(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::string TokenRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

base::Result<std::unique_ptr<TokenServer>> TokenServer::Start(const Pki& pki) {
  // A client that gives up closes its socket while a reply is written; OpenSSL's writes do
  // not suppress the signal that this raises.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TokenServer> s(new TokenServer());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::New("token server: SSL_CTX_new failed");
  // Stored before anything else can fail, so that an early return frees the context through the
  // destructor.
  s->ssl_ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (base::Error err = LoadIdentity(ctx, pki)) return err;

  base::Result<std::unique_ptr<LoopbackListener>> listener = LoopbackListener::Open();
  if (!listener) return base::Errorf("token server: %w", listener.error());
  s->listener_ = std::move(*listener);
  s->port_ = s->listener_->port();
  s->SetToken("token-1");
  // Counted before the task starts, so that Wait in Stop cannot miss it; if the start fails, the
  // count is taken back.
  s->tasks_.Add();
  TokenServer* self = s.get();
  if (base::Error err = base::Go("token-accept", [self] {
        self->AcceptLoop();
        self->tasks_.Done();
      })) {
    s->tasks_.Done();
    return base::Errorf("token server: %w", err);
  }
  return s;
}

TokenServer::~TokenServer() { Stop(); }

std::string TokenServer::url() const {
  return base::Sprintf("https://127.0.0.1:%d/oauth/token", port_);
}

void TokenServer::SetToken(const std::string& token) {
  // The token goes into the JSON text unescaped, so it must not contain quotes or backslashes.
  SetReply({.status = 200, .body = base::Sprintf("{\"token\":\"%s\"}", token)});
}

void TokenServer::SetReply(TokenReply reply) {
  base::MutexLock l(&mu_);
  reply_ = std::move(reply);
}

void TokenServer::Stall(bool stalled) {
  base::MutexLock l(&mu_);
  stalled_ = stalled;
  changed_.SignalAll();
}

int TokenServer::Requests() {
  base::MutexLock l(&mu_);
  return static_cast<int>(requests_.size());
}

std::vector<TokenRequest> TokenServer::Received() {
  base::MutexLock l(&mu_);
  return requests_;
}

bool TokenServer::WaitForRequests(int n, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  base::MutexLock l(&mu_);
  while (static_cast<int>(requests_.size()) < n) {
    if (!changed_.WaitUntil(&mu_, deadline) && static_cast<int>(requests_.size()) < n) {
      return false;
    }
  }
  return true;
}

void TokenServer::Stop() {
  {
    base::MutexLock l(&mu_);
    // Lets the destructor run after an explicit Stop without doing the work twice.
    if (stopping_) return;
    stopping_ = true;
    // Only shut down, not closed: this wakes a task blocked on the socket, while Serve remains the
    // one that closes it.
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    changed_.SignalAll();
  }
  if (listener_) {  // else Start failed before the accept loop began
    listener_->Wake();
    tasks_.Wait();
    listener_.reset();
  }
  SSL_CTX_free(Ctx(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

void TokenServer::AcceptLoop() {
  for (int fd; (fd = listener_->Accept()) >= 0;) {
    // Held until fd is in conns_. A connection that ends at once needs the same mutex to erase its
    // entry, so it cannot do so before the entry exists, and Stop either finds the socket in the
    // list or has set stopping_ in time for the check below.
    base::MutexLock l(&mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    tasks_.Add();
    if (base::Go("token-conn", [this, fd] {
          Serve(fd);
          tasks_.Done();
        })) {
      tasks_.Done();
      close(fd);
      continue;
    }
    conns_.push_back(fd);
  }
}

void TokenServer::Serve(int fd) {
  SSL* ssl = SSL_new(Ctx(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  TokenRequest req;
  bool complete = false;
  // A failed handshake, or a connection that ends early, leaves complete false: nothing is
  // recorded and no reply is sent.
  if (SSL_accept(ssl) == 1) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, n);
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        if (!ParseHead(std::string_view(in).substr(0, head_end), &req)) break;
        // With head_end 100 and a Content-Length of 20, want is 124 and the body is bytes 104 to
        // 123. Without the header strtoul sees an empty string and gives 0, so the request is
        // complete at the blank line.
        want = head_end + 4 + std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
      }
      if (in.size() >= want) {
        req.body = in.substr(head_end + 4, want - head_end - 4);
        complete = true;
        break;
      }
    }
  }
  TokenReply reply;
  {
    base::MutexLock l(&mu_);
    // Recorded before the stall below, so that a test can wait for a request to arrive while it is
    // held.
    if (complete) {
      requests_.push_back(req);
      changed_.SignalAll();
    }
    while (complete && stalled_ && !stopping_) changed_.Wait(&mu_);
    complete = complete && !stopping_;
    // Copied after the stall, so a reply set in the meantime also applies to the requests being
    // held.
    reply = reply_;
  }
  if (complete) {
    std::string out = base::Sprintf(
        "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
        "Connection: close\r\n",
        reply.status, Reason(reply.status), reply.body.size());
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + reply.body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // OpenSSL keeps its error queue per thread; errors left by this connection could otherwise be
  // taken for those of later work on the same thread.
  ERR_clear_error();
  base::MutexLock l(&mu_);
  // Erasing and closing under one lock keeps Stop from shutting down a descriptor number that the
  // system has already given to something else. SSL_free leaves the socket open, since SSL_set_fd
  // does not pass on its ownership.
  std::erase(conns_, fd);
  close(fd);
}

}  // namespace agent::test::peers
