#pragma once

// What every part of the agent that runs in the background offers, and the ordered set of them
// that the application starts and stops as one unit.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace agent::app {

// A background part of the agent. Stop may be called again, also while another call still
// runs (a disconnect message stops every component and the final shutdown stops them again);
// a repeated call may return an error, which is only logged.
class component {
 public:
  virtual ~component() = default;
  // Begins work under the application context.
  virtual base::Error Start(const base::Context& ctx) = 0;
  // Ends work and releases what was opened.
  virtual base::Error Stop(const base::Context& ctx) = 0;
};

namespace internal {
template <class T>
class componentOf final : public component {
 public:
  explicit componentOf(std::shared_ptr<T> impl) : impl_(std::move(impl)) {}
  base::Error Start(const base::Context& ctx) override { return impl_->Start(ctx); }
  base::Error Stop(const base::Context& ctx) override { return impl_->Stop(ctx); }

 private:
  const std::shared_ptr<T> impl_;
};
}  // namespace internal

// Any shared object with `base::Error Start(const base::Context&)` and the same Stop as a
// component (the link, the ping service, ...), sharing its ownership.
template <class T>
std::shared_ptr<component> AsComponent(std::shared_ptr<T> impl) {
  if constexpr (std::is_base_of_v<component, T>) {
    return impl;
  } else {
    return std::make_shared<internal::componentOf<T>>(std::move(impl));
  }
}

// The components in the order they were added, which is the start order; they are stopped in
// the reverse order. Starts and stops run on a copy of the list taken under the lock, so two
// stops (a disconnect and the final shutdown) may overlap; each component's Stop must
// tolerate that.
class components {
 public:
  components() = default;
  components(const components&) = delete;
  components& operator=(const components&) = delete;

  // Appends c (during assembly).
  void Add(std::shared_ptr<component> c);
  // Starts the components in order; at the first error returns "unable to start component: %w"
  // and starts no further one (those already started keep running).
  base::Error StartComponents(const base::Context& ctx);
  // Stops every component from the last to the first, whatever the earlier ones returned; the
  // errors, in stop order, are returned as "some components failed to stop: %w" with their
  // texts joined by "; ".
  base::Error StopComponents(const base::Context& ctx);
  // How many components were added.
  size_t ComponentCount() const;

 private:
  std::vector<std::shared_ptr<component>> snapshot() const;

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<component>> list_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::app
