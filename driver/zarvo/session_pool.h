#pragma once

// What a session needs of the connection pool: borrowing and returning connections, and the
// clean-up of old idle connections that every session's close starts.

#include "base/context.h"
#include "driver/internal/router/pool.h"

namespace zarvo {

class sessionPool : public internal::router::Pool {
 public:
  // Retires old idle connections and forgets servers with none left.
  virtual void CleanUp(const base::Context& ctx) = 0;
};

}  // namespace zarvo
