#pragma once

// The agent as a system service, managed by systemd.
//
// A Service couples what the service manager knows of the service (Config) with what it runs
// (Interface). Its control actions install the service as a unit file, remove it, and start,
// stop or restart it through `systemctl`, which is always run directly with an argument list,
// never through a shell. Run executes the service in this process: Interface::Start, wait for
// an interrupt, Interface::Stop; under the service manager it reports readiness and stopping
// through the notification socket, and its own failures go to the system log.
//
//   auto svc = service::New(&program, config, service::HostFromEnv());
//   service::Control(**svc, "install");          // writes the unit, enables it
//   (*svc)->Run(interrupted);                    // in the process the manager started
//
// Where units live and which `systemctl` runs are settings (Host), so the actions can be
// exercised without systemd.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace agent::service {

// What the service manager knows of the service.
struct Config {
  std::string Name;         // unit name without ".service"
  std::string DisplayName;  // shown by the manager
  std::string Description;
  std::vector<std::string> Arguments;  // the executable's arguments when the manager runs it
  // "OnFailure": "restart" makes the manager restart the service 1 s after it fails.
  std::map<std::string, std::string> Option;
};

// Records for the system log (the service's own start and stop reports and failures).
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void Info(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
};

// The system log through syslog(3), under `ident`.
std::shared_ptr<SystemLog> NewSyslog(std::string ident);

// The host's service manager.
struct Host {
  std::string UnitDir = "/etc/systemd/system";
  std::string Systemctl = "systemctl";  // looked up in PATH when it holds no "/"
  std::string Executable;               // empty: this process's executable
  std::shared_ptr<SystemLog> Log;       // null: syslog under the service's name
};

// The environment variables that override Host's unit folder and `systemctl`.
inline constexpr std::string_view kUnitDirEnv = "ZARVO_HELMIX_AGENT_UNIT_DIR";
inline constexpr std::string_view kSystemctlEnv = "ZARVO_HELMIX_AGENT_SYSTEMCTL";

// The defaults, with the unit folder and `systemctl` taken from the variables above when set
// and not empty.
Host HostFromEnv();

class Service;

// The error of a Start that ended because a stop was asked for meanwhile: "stopped while
// starting". Run then ends without error and without calling Stop.
base::Error StoppedWhileStarting();

// What the service runs.
class Interface {
 public:
  virtual ~Interface() = default;
  // Begins the service's work and returns; an error fails the service's start, except
  // StoppedWhileStarting (or one that wraps it): a stop was asked for before the work began.
  virtual base::Error Start(Service& s) = 0;
  // Ends the work; called once after an interrupt.
  virtual base::Error Stop(Service& s) = 0;
};

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Writes the unit file (it must not exist yet), reloads the manager and enables the unit so
  // that it starts at boot. A failure after writing removes the file again.
  base::Error Install();
  // Disables the unit, removes its file (it must exist) and reloads the manager.
  base::Error Uninstall();
  base::Error Start();
  base::Error Stop();
  base::Error Restart();

  // Runs the service in this process: Start of the Interface, then waits until `interrupted`
  // ends, then Stop of the Interface. Returns the first failure; a Start that gives
  // StoppedWhileStarting is none.
  base::Error Run(const base::Context& interrupted);

  // The name the service is shown by: the display name, else the name.
  std::string String() const;
  // The unit file's path and the text Install writes there.
  std::string UnitPath() const;
  std::string UnitText() const;

  const Config& config() const { return config_; }

 private:
  friend base::Result<std::unique_ptr<Service>> New(Interface* program, Config config, Host host);
  Service(Interface* program, Config config, Host host)
      : program_(program), config_(std::move(config)), host_(std::move(host)) {}

  std::string unitName() const { return config_.Name + ".service"; }
  base::Error systemctl(std::vector<std::string> args) const;

  Interface* const program_;
  const Config config_;
  const Host host_;
};

// A service for `program` (which must outlive it); fails on an empty name or when the
// executable's path cannot be found.
base::Result<std::unique_ptr<Service>> New(Interface* program, Config config, Host host);

// The actions Control knows, in their usual order.
inline constexpr std::array<std::string_view, 5> ControlAction = {"start", "stop", "restart",
                                                                  "install", "uninstall"};

// Performs one of ControlAction on s. Any other word gives "Unknown action %s"; a failed
// action gives "Failed to %s %v: %v" of the action, the service and the cause.
base::Error Control(Service& s, std::string_view action);

// Text as one word of a unit file's command line: quoted and escaped when needed, with "%"
// and "$" doubled so that the manager takes them literally.
std::string QuoteExecArg(std::string_view arg);

}  // namespace agent::service
