// The TLS stream: an OpenSSL session on memory buffers, its bytes carried by the stream below.
//
// The session is touched under ssl_mu_ only, never while waiting: a read takes what the
// session can give, and when it wants more it lets go of the lock and reads from the stream
// below under the caller's context. A write encrypts a piece under the lock and sends it after.
// Bytes the session makes while reading (a key-update answer) wait for the next write.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/net/errors.h"
#include "base/net/tls.h"
#include "base/net/tls_internal.h"

namespace base::net {
namespace {

constexpr size_t kPiece = 16 * 1024;  // plaintext per record written
constexpr size_t kInBuffer = 17 * 1024;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The reason of the oldest queued OpenSSL error, "tls: <reason>"; the queue is emptied.
Error SslFailure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Errorf("tls: %s", reason != nullptr ? reason : "internal error");
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> conn, internal::SslCtx ctx, SSL* ssl)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), ssl_(ssl), in_(kInBuffer) {}

  Error Handshake(const Context& ctx) {
    for (;;) {
      int rc;
      int code;
      std::vector<uint8_t> out;
      {
        MutexLock l(&ssl_mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        code = SSL_get_error(ssl_.get(), rc);
        out = TakeOutput();
      }
      // Sent even when the handshake failed: it may be the alert that tells the peer why.
      if (!out.empty()) {
        if (Error err = conn_->Write(ctx, out).err) return err;
      }
      if (rc == 1) {
        done_.store(true, std::memory_order_release);
        return nullptr;
      }
      if (code != SSL_ERROR_WANT_READ) return HandshakeFailure();
      IoResult r = conn_->Read(ctx, in_);
      if (r.err) return r.err;
      MutexLock l(&ssl_mu_);
      Feed(r.n);
    }
  }

  IoResult Read(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (IoResult got = Decrypt(buf); got.n > 0 || got.err) return got;
      IoResult r = conn_->Read(ctx, in_);
      if (r.err) return {0, r.err};
      MutexLock l(&ssl_mu_);
      Feed(r.n);
    }
  }

  IoResult ReadNow(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (IoResult got = Decrypt(buf); got.n > 0 || got.err) return got;
      IoResult r = conn_->ReadNow(in_);
      if (r.err || r.n == 0) return {0, r.err};
      MutexLock l(&ssl_mu_);
      Feed(r.n);
    }
  }

  IoResult Write(const Context& ctx, std::span<const uint8_t> data) override {
    MutexLock w(&write_mu_);
    size_t done = 0;
    while (done < data.size()) {
      const std::span<const uint8_t> piece =
          data.subspan(done, std::min(kPiece, data.size() - done));
      std::vector<uint8_t> out;
      {
        MutexLock l(&ssl_mu_);
        if (broken_) return {done, broken_};
        size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_.get(), piece.data(), piece.size(), &n) != 1) {
          broken_ = SslFailure();
          return {done, broken_};
        }
        out = TakeOutput();
      }
      if (Error err = conn_->Write(ctx, out).err) {
        // Part of a record may have gone, and the session has moved on: nothing more can
        // follow on this stream.
        MutexLock l(&ssl_mu_);
        broken_ = Errorf("tls: the stream broke in an earlier write: %v", err);
        return {done, err};
      }
      done += piece.size();
    }
    return {done, nullptr};
  }

  // Sends the closing alert when no write is under way (waiting at most a moment for room),
  // then closes the stream below, which ends every wait on it.
  Error Close() override {
    if (!closed_.exchange(true) && done_.load(std::memory_order_acquire) && write_mu_.TryLock()) {
      std::vector<uint8_t> out;
      {
        MutexLock l(&ssl_mu_);
        if (!broken_) {
          SSL_shutdown(ssl_.get());
          ERR_clear_error();
          out = TakeOutput();
        }
      }
      if (!out.empty()) {
        auto [ctx, cancel] = WithTimeout(Background(), kSecond);
        conn_->Write(ctx, out);
        cancel();
      }
      write_mu_.Unlock();
    }
    return conn_->Close();
  }

  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  // What the session can give without more input: bytes, the end of the stream, a failure, or
  // nothing (0 and no error) when it needs more.
  IoResult Decrypt(std::span<uint8_t> buf) {
    MutexLock l(&ssl_mu_);
    if (read_failure_) return {0, read_failure_};
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) return {n, nullptr};
    const int code = SSL_get_error(ssl_.get(), 0);
    if (code == SSL_ERROR_WANT_READ) return {};
    // The peer's closing alert is the end of the stream like a plain close.
    read_failure_ = code == SSL_ERROR_ZERO_RETURN ? EndOfStream() : SslFailure();
    return {0, read_failure_};
  }

  void Feed(size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(ssl_mu_) {
    if (n > 0) BIO_write(SSL_get_rbio(ssl_.get()), in_.data(), static_cast<int>(n));
  }

  std::vector<uint8_t> TakeOutput() ABSL_EXCLUSIVE_LOCKS_REQUIRED(ssl_mu_) {
    BIO* wbio = SSL_get_wbio(ssl_.get());
    const size_t pending = BIO_ctrl_pending(wbio);
    std::vector<uint8_t> out(pending);
    if (pending > 0) {
      const int n = BIO_read(wbio, out.data(), static_cast<int>(pending));
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
  }

  Error HandshakeFailure() {
    MutexLock l(&ssl_mu_);
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
    }
    return SslFailure();
  }

  const std::unique_ptr<Stream> conn_;
  const internal::SslCtx ctx_;
  Mutex ssl_mu_;
  const std::unique_ptr<SSL, SslFree> ssl_ ABSL_PT_GUARDED_BY(ssl_mu_);
  Error broken_ ABSL_GUARDED_BY(ssl_mu_);        // a failed write: no further writes
  Error read_failure_ ABSL_GUARDED_BY(ssl_mu_);  // the end, or a failed read: given again
  Mutex write_mu_;                               // the one writer, or the closing alert
  std::vector<uint8_t> in_;                      // the reader's buffer
  std::atomic<bool> done_{false};                // the handshake completed
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<Stream>> Start(const Context& ctx, std::unique_ptr<Stream> conn,
                                      const TlsConfig& config, bool server) {
  if (!conn) return New("tls: no stream to run over");
  auto fail = [&](Error err) -> Error {
    conn->Close();
    return err;
  };
  if (!server && config.ServerName.empty() && !config.InsecureSkipVerify) {
    return fail(New("tls: either ServerName or InsecureSkipVerify must be specified"));
  }
  Result<internal::SslCtx> sctx = internal::NewSslCtx(config, server);
  if (!sctx) return fail(sctx.error());
  SSL* ssl = SSL_new(sctx->get());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    return fail(New("tls: out of memory"));
  }
  SSL_set_bio(ssl, rbio, wbio);
  bool ok = true;
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    const std::string& name = config.ServerName;
    if (!name.empty() && IsIpAddress(name)) {
      // No SNI for an address; the certificate must name the address itself.
      if (!config.InsecureSkipVerify) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
      }
    } else if (!name.empty()) {
      ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
      if (ok && !config.InsecureSkipVerify) ok = SSL_set1_host(ssl, name.c_str()) == 1;
    }
  }
  auto stream = std::make_unique<TlsStream>(std::move(conn), std::move(*sctx), ssl);
  if (!ok) {
    ERR_clear_error();
    stream->Close();
    return Errorf("tls: invalid server name %q", config.ServerName);
  }
  if (Error err = stream->Handshake(ctx)) {
    stream->Close();
    return err;
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace

Result<std::unique_ptr<Stream>> TlsClient(const Context& ctx, std::unique_ptr<Stream> conn,
                                          const TlsConfig& config) {
  return Start(ctx, std::move(conn), config, false);
}

Result<std::unique_ptr<Stream>> TlsServer(const Context& ctx, std::unique_ptr<Stream> conn,
                                          const TlsConfig& config) {
  return Start(ctx, std::move(conn), config, true);
}

}  // namespace base::net
