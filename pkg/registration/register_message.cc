#include "base/fmt.h"
#include "pkg/manifest/manifest.h"
#include "pkg/registration/registration.h"

namespace agent::registration {
namespace {

#if defined(__linux__)
constexpr const char* kOS = "linux";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(_WIN32)
constexpr const char* kOS = "windows";
#else
#error "unknown operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArch = "386";
#else
#error "unknown processor architecture"
#endif

}  // namespace

std::string BuildPlatform() { return base::Sprintf("%s/%s", kOS, kArch); }

RegisterMessage newRegisterInputMessage(const config::Config& cfg) {
  RegisterMessage msg;
  RegisterInput* input = msg.mutable_register_input();
  input->set_operating_system(BuildPlatform());
  input->mutable_agent_manifest()->set_version(manifest::BuildVersion());
  input->mutable_agent_manifest()->set_revision(manifest::GitRevision());
  input->set_server_http_address(cfg.Server.HttpAddress);
  input->set_name(cfg.AgentName);
  input->set_description(cfg.AgentDescription);
  return msg;
}

}  // namespace agent::registration
