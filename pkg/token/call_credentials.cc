#include "pkg/token/call_credentials.h"

#include <string>
#include <utility>

#include "base/mutex.h"

namespace agent::token {
namespace {

class Plugin final : public grpc::MetadataCredentialsPlugin {
 public:
  // The plugin is made on the link's task and used and destroyed on gRPC's threads; the lock
  // makes that hand-over visible to the thread sanitizer (gRPC's own is not).
  Plugin(std::shared_ptr<token> creds, base::Context ctx) {
    base::MutexLock l(&mu_);
    creds_ = std::move(creds);
    ctx_ = std::move(ctx);
  }
  ~Plugin() override {
    base::MutexLock l(&mu_);
    creds_.reset();
    ctx_ = base::Context();
  }

  // gRPC runs blocking plugins on a thread of its own, never on the caller's.
  bool IsBlocking() const override { return true; }
  const char* GetType() const override { return "bearer-token"; }

  grpc::Status GetMetadata(grpc::string_ref service_url, grpc::string_ref /*method_name*/,
                           const grpc::AuthContext& /*channel_auth_context*/,
                           std::multimap<std::string, std::string>* metadata) override {
    std::shared_ptr<token> creds;
    base::Context ctx;
    {
      base::MutexLock l(&mu_);
      creds = creds_;
      ctx = ctx_;
    }
    const std::string uri(service_url.data(), service_url.size());
    base::Result<Metadata> md = creds->GetRequestMetadata(ctx, std::span(&uri, 1));
    if (!md) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, md.error().Message());
    for (const auto& [key, value] : *md) metadata->emplace(key, value);
    return grpc::Status::OK;
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<token> creds_ ABSL_GUARDED_BY(mu_);
  base::Context ctx_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<grpc::CallCredentials> NewCallCredentials(std::shared_ptr<token> creds,
                                                          base::Context ctx) {
  return grpc::MetadataCredentialsFromPlugin(
      std::make_unique<Plugin>(std::move(creds), std::move(ctx)));
}

}  // namespace agent::token
