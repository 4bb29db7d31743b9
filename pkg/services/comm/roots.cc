#include "pkg/services/comm/roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "pkg/storage/file_io.h"

namespace agent::services::comm {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::string CertificatesOf(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!in || !out) return "";
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    // Certificate blocks without headers, as a certificate pool takes them.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input leaves an entry behind
  char* text = nullptr;
  const long n = BIO_get_mem_data(out.get(), &text);
  return n > 0 ? std::string(text, n) : std::string();
}

std::string SystemRoots() {
  base::Result<std::string> pem = storage::ReadFile(std::string(kSystemRootsFile));
  return pem ? CertificatesOf(*pem) : std::string();
}

}  // namespace agent::services::comm
