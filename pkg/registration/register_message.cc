/*
 * Fills the message that opens registration from build data and the agent's configuration.
 */
#include "base/url.h"
#include "pkg/manifest/manifest.h"
#include "pkg/registration/registration.h"

namespace agent::registration {

RegisterMessage newRegisterInputMessage(const config::Config& cfg) {
  RegisterMessage msg;
  RegisterInput* input = msg.mutable_register_input();
  input->set_operating_system(std::string(manifest::BuildPlatform()));
  input->mutable_agent_manifest()->set_version(manifest::BuildVersion());
  input->mutable_agent_manifest()->set_revision(manifest::GitRevision());
  // The configured address may hold a user name and password, which must not be sent along.
  input->set_server_http_address(base::WithoutUserInfo(cfg.Server.HttpAddress));
  // Setting even an empty name marks it present.
  input->set_name(cfg.AgentName);
  input->set_description(cfg.AgentDescription);
  return msg;
}

}  // namespace agent::registration
