#pragma once

// The object the service layer drives under the `service` command: it creates the one
// application of the process on first need (registering first when asked), starts it, and on
// the service's stop cancels the application context and waits for the components to stop.

#include <memory>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/app/app.h"
#include "pkg/service/service.h"

namespace agent::app {

class ServiceApp final : public service::Interface {
 public:
  explicit ServiceApp(bool selfRegister) : selfRegister_(selfRegister) {}

  // appInstance, then Start of the application.
  base::Error Start(service::Service& s) override;
  // appInstance (which creates the application if there is none yet), then cancels the
  // application context and waits until every component has stopped.
  base::Error Stop(service::Service& s) override;

  // The application, created once: with selfRegister, SelfRegister first (a failure is only
  // logged, "unable to register agent"), then NewApp with AsService and WithInitConfig. A
  // failure is logged ("unable to initialise application") and returned; a later call tries
  // again. When the application context ends during registration (a stop), nothing is built
  // and service::StoppedWhileStarting is returned, logged at info level only.
  base::Result<std::shared_ptr<App>> appInstance();

 private:
  base::Mutex mu_;
  std::shared_ptr<App> app_ ABSL_GUARDED_BY(mu_);
  const bool selfRegister_;
};

}  // namespace agent::app
