#include "driver/internal/vaskagent/vaskagent.h"

#include "base/fmt.h"
#include "base/platform.h"

namespace zarvo::internal::vaskagent {
namespace {

constexpr const char* kDriverVersion = "5.28.6";

// The language run time is the compiler's: C++ has no run-time version of its own.
std::string Language() {
#if defined(__clang__)
  return base::Sprintf("clang/%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return base::Sprintf("gcc/%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++/unknown";
#endif
}

}  // namespace

VaskAgent New() {
  return VaskAgent{
      .product = base::Sprintf("zarvo-cpp/%s", kDriverVersion),
      .platform = base::Sprintf("%s; %s", base::kBuildOS, base::kBuildArch),
      .language = Language(),
  };
}

}  // namespace zarvo::internal::vaskagent
