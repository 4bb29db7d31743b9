#pragma once

// The four ways to apply a verified build, chosen by how the agent runs (console program or
// service) and by whether another update was seen under way:
//
//                      no other update    another update
//   console program    RegularUpdate      FallbackUpdate
//   service            ServiceUpdate      OnlyRestart

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/proto/agent.pb.h"
#include "pkg/update/host.h"

namespace agent::update {

class Strategy {
 public:
  virtual ~Strategy() = default;
  // Applies the request's build; ctx is the application context, `path` the executable's.
  virtual base::Error PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                                    const base::Chan<int>& gracefulShutdown,
                                    const std::string& path) = 0;
};

// Swaps the build into place, starts it and shuts this process down.
class RegularUpdate final : public Strategy {
 public:
  explicit RegularUpdate(Host& host) : host_(host) {}
  base::Error PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                            const base::Chan<int>& gracefulShutdown,
                            const std::string& path) override;

 private:
  Host& host_;
};

// Leaves the executable alone: writes the build to "temp<uuid>" beside it, starts that and
// shuts this process down.
class FallbackUpdate final : public Strategy {
 public:
  base::Error PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                            const base::Chan<int>& gracefulShutdown,
                            const std::string& path) override;
};

// Swaps the build into place and ends the process for the service manager to restart it.
class ServiceUpdate final : public Strategy {
 public:
  explicit ServiceUpdate(Host& host) : host_(host) {}
  base::Error PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                            const base::Chan<int>& gracefulShutdown,
                            const std::string& path) override;

 private:
  Host& host_;
};

// Writes nothing and ends the process for the service manager to restart it.
class OnlyRestart final : public Strategy {
 public:
  explicit OnlyRestart(Host& host) : host_(host) {}
  base::Error PerformUpdate(const base::Context& ctx, const UpdateRequest& request,
                            const base::Chan<int>& gracefulShutdown,
                            const std::string& path) override;

 private:
  Host& host_;
};

}  // namespace agent::update
