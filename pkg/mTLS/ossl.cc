#include "pkg/mTLS/ossl.h"

#include <openssl/err.h>

#include <climits>

#include "base/fmt.h"

namespace agent::mTLS::ossl {

base::Error Error(std::string_view what) {
  std::string reasons;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!reasons.empty()) reasons += "; ";
    reasons += buf;
  }
  if (reasons.empty()) return base::New(std::string(what));
  return base::Errorf("%s: %s", what, reasons);
}

BioPtr NewMemBio() { return BioPtr(BIO_new(BIO_s_mem())); }

BioPtr NewMemBio(std::string_view data) {
  if (data.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string Contents(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace agent::mTLS::ossl
