/*
 * Guards the component list with a mutex held only while the list is appended to, counted or
 * copied. Starting and stopping walk a copy, so no component code runs under the lock.
 */
#include "pkg/app/component.h"

#include "base/fmt.h"
#include "pkg/errors/errors.h"

namespace agent::app {

void components::Add(std::shared_ptr<component> c) {
  base::MutexLock l(&mu_);
  list_.push_back(std::move(c));
}

size_t components::ComponentCount() const {
  base::MutexLock l(&mu_);
  return list_.size();
}

std::vector<std::shared_ptr<component>> components::snapshot() const {
  base::MutexLock l(&mu_);
  return list_;
}

base::Error components::StartComponents(const base::Context& ctx) {
  for (const std::shared_ptr<component>& c : snapshot()) {
    if (base::Error err = c->Start(ctx)) return base::Errorf("unable to start component: %w", err);
  }
  return nullptr;
}

base::Error components::StopComponents(const base::Context& ctx) {
  // Held in a variable because rbegin and rend must come from the same vector; two snapshot()
  // calls would give iterators into different copies.
  const std::vector<std::shared_ptr<component>> list = snapshot();
  std::vector<base::Error> errs;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (base::Error err = (*it)->Stop(ctx)) errs.push_back(std::move(err));
  }
  if (errs.empty()) return nullptr;
  return base::Errorf("some components failed to stop: %w", errors::NewList(std::move(errs)));
}

}  // namespace agent::app
