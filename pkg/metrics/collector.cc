#include "pkg/metrics/collector.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace agent::metrics {

namespace {

// The demangled name of a type, or the mangled one when it cannot be demangled.
std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// The last element of a qualified name, without template arguments:
// "a::(anonymous namespace)::b<c::d>" gives "b".
std::string_view LastElement(std::string_view name) {
  size_t start = 0;
  size_t end = name.size();
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') {
      if (depth == 0 && c == '<' && end == name.size()) end = i;
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      end = name.size();
      ++i;
    }
  }
  return name.substr(start, end - start);
}

}  // namespace

std::string nameOfCollector(const Collector& c) {
  return std::string(LastElement(Demangle(typeid(c).name())));
}

}  // namespace agent::metrics
