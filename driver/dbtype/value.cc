#include "driver/dbtype/value.h"

#include "base/fmt.h"

namespace zarvo::dbtype {

std::string Value::String() const {
  return Visit([](const auto& alt) -> std::string {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(alt)>, std::monostate>) {
      return "<nil>";
    } else {
      return base::Sprintf("%v", alt);
    }
  });
}

}  // namespace zarvo::dbtype
