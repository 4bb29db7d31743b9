/*
 * Installs a program as a systemd service, controls it and runs it. New fills in what the host
 * description lacks; Install then writes the text from UnitText to the unit directory and enables
 * it, and the control methods go through systemctl. The manager starts the executable named in the
 * unit, and there Run drives the program: start, report readiness, wait for the interrupt, stop.
 * The unit's notify type and the messages sent by Run depend on each other, so neither can be
 * changed alone.
 */
#include "pkg/service/service.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fmt.h"
#include "pkg/launch/launch.h"
#include "pkg/service/notify.h"
#include "pkg/storage/file_exists.h"
#include "pkg/storage/file_io.h"
#include "pkg/storage/path_error.h"

namespace agent::service {
namespace {

base::Result<std::string> OwnExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return storage::NewPathError("readlink", "/proc/self/exe", errno);
  // readlink does not terminate the buffer, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

// Values of a unit file are taken literally once specifiers are escaped; a line break would
// start a new setting, so it becomes a blank.
std::string UnitValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Makes one word of an ExecStart line that the manager reads back as the given argument. The
// argument `a b$` becomes `"a b$$"`, and `x%` becomes `x%%` without quotes.
std::string QuoteExecArg(std::string_view arg) {
  // An empty argument needs quotes as well, or it would vanish from the command line.
  bool plain = !arg.empty();
  // Unsigned, so the bytes of UTF-8 text are not negative and do not count as control characters.
  for (unsigned char c : arg) {
    if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == ';' || c == 0x7f) plain = false;
  }
  std::string out;
  if (!plain) out += '"';
  for (unsigned char c : arg) {
    switch (c) {
      case '%':
        // Percent and dollar are doubled whether or not the word is quoted, because quotes do not
        // stop their expansion.
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          // Other control characters become two hex digits: byte 1 is written as \x01.
          out += base::Sprintf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (!plain) out += '"';
  // A word of only ";" would end the command: it is quoted above, so never bare.
  return out;
}

Host HostFromEnv() {
  Host host;
  // A variable that is set but empty counts as unset and leaves the default in place.
  if (const char* v = std::getenv(std::string(kUnitDirEnv).c_str()); v && *v) host.UnitDir = v;
  if (const char* v = std::getenv(std::string(kSystemctlEnv).c_str()); v && *v) {
    host.Systemctl = v;
  }
  return host;
}

base::Result<std::unique_ptr<Service>> New(Interface* program, Config config, Host host) {
  if (program == nullptr) return base::New("no program to run as a service");
  if (config.Name.empty()) return base::New("no service name");
  // An executable given by the caller wins; otherwise the unit will start the binary that is
  // running now.
  if (host.Executable.empty()) {
    auto exe = OwnExecutable();
    if (!exe) return base::Errorf("unable to determine the executable: %w", exe.error());
    host.Executable = *exe;
  }
  if (!host.Log) host.Log = NewSyslog(config.Name);
  return std::unique_ptr<Service>(new Service(program, std::move(config), std::move(host)));
}

std::string Service::String() const {
  return config_.DisplayName.empty() ? config_.Name : config_.DisplayName;
}

std::string Service::UnitPath() const { return host_.UnitDir + "/" + unitName(); }

std::string Service::UnitText() const {
  std::string exec = QuoteExecArg(host_.Executable);
  for (const std::string& a : config_.Arguments) exec += " " + QuoteExecArg(a);
  const auto on_failure = config_.Option.find("OnFailure");
  // Only the exact value "restart" turns restarts on; a missing option or another value leaves
  // them out.
  const bool restart = on_failure != config_.Option.end() && on_failure->second == "restart";

  std::string text;
  if (!config_.Description.empty()) {
    std::string comment = config_.Description;
    // A line break would end the comment and have the rest of the description read as unit
    // settings.
    for (char& c : comment) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    text += "# " + comment + "\n";
  }
  text += "[Unit]\n";
  text += "Description=" + UnitValue(String()) + "\n";
  text +=
      "After=network-online.target\n"
      "Wants=network-online.target\n";
  // A failure count older than 10 seconds no longer holds restarts back.
  if (restart) text += "StartLimitIntervalSec=10\n";
  text += "\n[Service]\n";
  // With this type the manager regards the service as started only once READY=1 arrives, which Run
  // sends after the program's Start succeeds.
  text += "Type=notify\nNotifyAccess=main\n";
  text += "ExecStart=" + exec + "\n";
  if (restart) text += "Restart=on-failure\nRestartSec=1\n";
  text += "SyslogIdentifier=" + UnitValue(config_.Name) + "\n";
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

base::Error Service::systemctl(std::vector<std::string> args) const {
  args.insert(args.begin(), host_.Systemctl);
  auto out = launch::CombinedOutput(args);
  return out ? nullptr : out.error();
}

base::Error Service::Install() {
  const std::string path = UnitPath();
  // An existing unit is never overwritten; it has to be uninstalled first.
  if (storage::FileExists(path)) return base::Errorf("unit file %s already exists", path);
  if (base::Error err = storage::WriteFileAtomic(path, UnitText(), 0644)) return err;
  base::Error err = systemctl({"daemon-reload"});
  if (!err) err = systemctl({"enable", unitName()});
  // Undoes the installation, so that a later attempt is not refused because of a leftover file.
  // The results of the clean-up are ignored and the first error is returned.
  if (err) {
    unlink(path.c_str());
    systemctl({"daemon-reload"});
    return err;
  }
  return nullptr;
}

base::Error Service::Uninstall() {
  const std::string path = UnitPath();
  if (!storage::FileExists(path)) return base::Errorf("unit file %s does not exist", path);
  // Disabling comes while the unit file still exists. If it fails, the file stays and the call can
  // be repeated.
  if (base::Error err = systemctl({"disable", unitName()})) return err;
  if (unlink(path.c_str()) != 0) return storage::NewPathError("remove", path, errno);
  return systemctl({"daemon-reload"});
}

base::Error Service::Start() { return systemctl({"start", unitName()}); }
base::Error Service::Stop() { return systemctl({"stop", unitName()}); }
base::Error Service::Restart() { return systemctl({"restart", unitName()}); }

base::Error StoppedWhileStarting() {
  // Created once and never destroyed, so each caller gets the same error value to return or to
  // compare with base::Is.
  static const base::Error* const err = new base::Error(base::New("stopped while starting"));
  return *err;
}

base::Error Service::Run(const base::Context& interrupted) {
  if (base::Error err = program_->Start(*this)) {
    // A stop asked for while the program was starting (during its registration, say) is an
    // orderly end: a failure here would have the service manager start it again.
    if (base::Is(err, StoppedWhileStarting())) {
      host_.Log->Info(base::Sprintf("%s stopped while starting", String()));
      return nullptr;
    }
    host_.Log->Error(base::Sprintf("%s failed to start: %v", String(), err));
    return err;
  }
  // Its result is ignored: a failed notification does not stop a program that is already running.
  Notify("READY=1");
  host_.Log->Info(base::Sprintf("%s started", String()));
  interrupted.Wait();
  // Sent before the program's Stop, so the manager knows of the shutdown while it is still going
  // on.
  Notify("STOPPING=1");
  if (base::Error err = program_->Stop(*this)) {
    host_.Log->Error(base::Sprintf("%s failed to stop: %v", String(), err));
    return err;
  }
  host_.Log->Info(base::Sprintf("%s stopped", String()));
  return nullptr;
}

base::Error Control(Service& s, std::string_view action) {
  base::Error err;
  if (action == "start") {
    err = s.Start();
  } else if (action == "stop") {
    err = s.Stop();
  } else if (action == "restart") {
    err = s.Restart();
  } else if (action == "install") {
    err = s.Install();
  } else if (action == "uninstall") {
    err = s.Uninstall();
  } else {
    // Returned directly, without the "Failed to" prefix, since nothing was attempted.
    return base::Errorf("Unknown action %s", action);
  }
  if (err) return base::Errorf("Failed to %s %v: %v", action, s.String(), err);
  return nullptr;
}

}  // namespace agent::service
