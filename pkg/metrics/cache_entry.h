#pragma once

// The report state of one series in a metrics service's report cache.

#include <memory>

#include "base/time.h"
#include "pkg/metrics/metric.h"

namespace agent::metrics {

struct cacheEntry {
  base::Time nextReport{};                     // the zero time until the first report
  base::Time nextMustReport{};                 // the zero time until the first report
  std::shared_ptr<const Metric> lastReported;  // as collected; absent until the first report

  // Whether the series may be reported at `now`: its report interval has passed.
  bool ShouldReport(base::Time now) const { return nextReport <= now; }
  // Whether `next` has to be reported at `now`: never reported, changed since the last report,
  // or its must-report interval has passed.
  bool MustReport(base::Time now, const Metric& next) const {
    return nextMustReport <= now || !lastReported || !lastReported->IsValueEqual(next);
  }
};

}  // namespace agent::metrics
