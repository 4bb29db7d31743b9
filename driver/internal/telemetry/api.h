#pragma once

// The driver entry point a query came through, reported to the server by TELEMETRY.

namespace zarvo::internal::telemetry {

enum class API : int {
  kManagedTransaction = 0,
  kUnmanagedTransaction = 1,  // an explicit transaction
  kAutoCommitTransaction = 2,
};

constexpr int AsInt(API api) { return static_cast<int>(api); }

}  // namespace zarvo::internal::telemetry
