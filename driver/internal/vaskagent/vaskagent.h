#pragma once

// The client identification record that protocol-5 connections send in HELLO from version 5.3
// on.

#include <string>

namespace zarvo::internal::vaskagent {

struct VaskAgent {
  std::string product;   // "zarvo-cpp/5.28.6"
  std::string platform;  // "<operating system>; <architecture>", e.g. "linux; amd64"
  std::string language;  // the compiler the driver was built with and its version
};

// The record of this build.
VaskAgent New();

}  // namespace zarvo::internal::vaskagent
