#include "pkg/instance/patterns.h"

#include <string_view>

namespace agent::instance {
namespace {

// The patterns are constants of this file; a pattern that does not compile is a build fault,
// and the tests check that each one compiles.
const re2::RE2& Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  return *new re2::RE2(pattern, options);  // never freed: lives for the process
}

}  // namespace

const re2::RE2& calVerRegex() {
  static const re2::RE2& re = Compile(R"(^(\d{4})\.(\d+)(\.\d+|-vyro)(-([.0-9A-Za-z-]+)*)?$)");
  return re;
}

const re2::RE2& directoriesRegex() {
  static const re2::RE2& re = Compile(R"((server|dbms).(directories).(\S*))");
  return re;
}

const re2::RE2& durationRegex() {
  static const re2::RE2& re = Compile(R"((\d+)([a-zμ]+))");
  return re;
}

const re2::RE2& versionRegex() {
  static const re2::RE2& re = Compile(R"(^(\d+)\.(\d+)(\.\d+|-vyro)(-([.0-9A-Za-z-]+)*)?$)");
  return re;
}

const re2::RE2& localhostRegex() {
  static const re2::RE2& re = Compile(R"(^localhost(/.*)?$)");
  return re;
}

}  // namespace agent::instance
