#pragma once

// Small log4j2 files and the exact text the agent makes of each, shared by the editing tests
// and the tests that load the results into log4j2. In the texts, {SOCKET}, {ASYNC} and {LOGGER}
// stand for the agent's elements as written for the case's port, {TEMPLATE} for the agent's
// layout template as an attribute value, {OLD_TEMPLATE} for another one, and {PORT} for the
// port.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/services/querylog/log4j_config.h"

namespace agent::services::querylog::testing {

struct Fixture {
  std::string name;
  std::string input;
  // The text after the edit; none: the file is up to date.
  std::optional<std::string> want;
  std::string error;  // when not empty, the edit fails with this message
  bool crlf = false;  // every line break of input and want is CRLF
};

// Test names print a case by its name.
inline void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `text` with the stand-ins replaced for `port`.
inline std::string Expand(std::string text, int64_t port, bool crlf = false) {
  const std::string escaped_template = ReplaceAll(std::string(kEventTemplate), "\"", "&#34;");
  const std::string p = std::to_string(port);
  text = ReplaceAll(std::move(text), "{SOCKET}",
                    " <Socket name=\"helmix-query-socket-base\" host=\"localhost\" port=\"" + p +
                        "\">\n   <JsonTemplateLayout eventTemplate=\"" + escaped_template +
                        "\"></JsonTemplateLayout>\n </Socket>");
  text =
      ReplaceAll(std::move(text), "{ASYNC}",
                 " <Async name=\"helmix-query-socket\" blocking=\"false\" bufferSize=\"10000\">\n"
                 "   <AppenderRef ref=\"helmix-query-socket-base\"></AppenderRef>\n </Async>");
  text = ReplaceAll(std::move(text), "{LOGGER}",
                    " <Logger name=\"QueryLogger\" level=\"INFO\" additivity=\"false\">\n"
                    "   <AppenderRef ref=\"helmix-query-socket\"></AppenderRef>\n </Logger>");
  text = ReplaceAll(std::move(text), "{OLD_TEMPLATE}",
                    "{&#34;time&#34;: {&#34;$resolver&#34;: &#34;timestamp&#34;}, "
                    "&#34;level&#34;: {&#34;$resolver&#34;: &#34;level&#34;, "
                    "&#34;field&#34;: &#34;name&#34;}}");
  text = ReplaceAll(std::move(text), "{TEMPLATE}", escaped_template);
  text = ReplaceAll(std::move(text), "{PORT}", p);
  return crlf ? ReplaceAll(std::move(text), "\n", "\r\n") : text;
}

// The agent's socket set up in an earlier run with `host`, `port` and `layout_template`.
inline std::string EarlierSetUp(std::string_view host, std::string_view port,
                                std::string_view layout_template) {
  return std::string(R"(<Configuration status="warn">
  <Appenders>
    <Console name="out" target="SYSTEM_OUT"/>
    <Socket name="helmix-query-socket-base" host=")") +
         std::string(host) + R"(" port=")" + std::string(port) + R"(">
      <JsonTemplateLayout eventTemplate=")" +
         std::string(layout_template) + R"("/>
    </Socket>
    <Async name="helmix-query-socket" blocking="false" bufferSize="10000">
      <AppenderRef ref="helmix-query-socket-base"/>
    </Async>
  </Appenders>
  <Loggers>
    <Logger name="QueryLogger" level="INFO" additivity="false">
      <AppenderRef ref="helmix-query-socket"/>
    </Logger>
    <Root level="error"/>
  </Loggers>
</Configuration>
)";
}

// What EarlierSetUp becomes: both appenders anew, the logger untouched.
inline const char kEarlierSetUpRewritten[] = R"(<Configuration status="warn">
  <Appenders>
{SOCKET}
{ASYNC}
    <Console name="out" target="SYSTEM_OUT"/>
  </Appenders>
  <Loggers>
    <Logger name="QueryLogger" level="INFO" additivity="false">
      <AppenderRef ref="helmix-query-socket"/>
    </Logger>
    <Root level="error"/>
  </Loggers>
</Configuration>
)";

inline const char kFresh[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Configuration status="warn">
  <Appenders>
    <Console name="out" target="SYSTEM_OUT">
      <PatternLayout pattern="%m%n"/>
    </Console>
  </Appenders>
  <Loggers>
    <Root level="error">
      <AppenderRef ref="out"/>
    </Root>
  </Loggers>
</Configuration>
)";

inline const char kFreshRewritten[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Configuration status="warn">
  <Appenders>
{SOCKET}
{ASYNC}
    <Console name="out" target="SYSTEM_OUT">
      <PatternLayout pattern="%m%n"/>
    </Console>
  </Appenders>
  <Loggers>
{LOGGER}
    <Root level="error">
      <AppenderRef ref="out"/>
    </Root>
  </Loggers>
</Configuration>
)";

// Every case; inputs and wants still hold the stand-ins.
inline std::vector<Fixture> Fixtures() {
  return {
      {"fresh", kFresh, kFreshRewritten, ""},
      {"up_to_date", kFreshRewritten, std::nullopt, ""},
      {"wrong_port", EarlierSetUp("localhost", "1", "{TEMPLATE}"), kEarlierSetUpRewritten, ""},
      {"host_in_capitals", EarlierSetUp("LOCALHOST", "{PORT}", "{TEMPLATE}"),
       kEarlierSetUpRewritten, ""},
      {"other_template", EarlierSetUp("localhost", "{PORT}", "{OLD_TEMPLATE}"),
       kEarlierSetUpRewritten, ""},
      {"logger_with_other_reference_and_filter", R"(<Configuration status="warn">
  <Appenders>
    <Console name="out"/>
  </Appenders>
  <Loggers>
    <Logger name="QueryLogger" level="debug">
      <ThresholdFilter level="info" onMatch="ACCEPT" onMismatch="DENY"/>
      <AppenderRef ref="out"/>
    </Logger>
  </Loggers>
</Configuration>
)",
       R"(<Configuration status="warn">
  <Appenders>
{SOCKET}
{ASYNC}
    <Console name="out"/>
  </Appenders>
  <Loggers>
    <Logger name="QueryLogger" level="debug">
      <AppenderRef ref="helmix-query-socket"></AppenderRef>
      <ThresholdFilter level="info" onMatch="ACCEPT" onMismatch="DENY"/>
      <AppenderRef ref="out"/>
    </Logger>
  </Loggers>
</Configuration>
)",
       ""},
      {"self_closing_logger_only", R"(<Configuration status="warn">
  <Appenders>
{SOCKET}
{ASYNC}
  </Appenders>
  <Loggers>
    <Root level="error"/>
    <Logger name="QueryLogger" level="warn" additivity="false" />
  </Loggers>
</Configuration>
)",
       R"(<Configuration status="warn">
  <Appenders>
{SOCKET}
{ASYNC}
  </Appenders>
  <Loggers>
    <Root level="error"/>
    <Logger name="QueryLogger" level="warn" additivity="false">
      <AppenderRef ref="helmix-query-socket"></AppenderRef>
    </Logger>
  </Loggers>
</Configuration>
)",
       ""},
      // The element name in another letter case is not read as the query logger, so a new
      // one replaces it.
      {"logger_element_in_lower_case", R"(<Configuration status="warn">
  <Appenders>
{SOCKET}
{ASYNC}
    <Console name="out"/>
  </Appenders>
  <Loggers>
    <logger name="QueryLogger" level="info">
      <AppenderRef ref="out"/>
    </logger>
  </Loggers>
</Configuration>
)",
       R"(<Configuration status="warn">
  <Appenders>
{SOCKET}
{ASYNC}
    <Console name="out"/>
  </Appenders>
  <Loggers>
{LOGGER}
  </Loggers>
</Configuration>
)",
       ""},
      {"loggers_first", R"(<Configuration status="warn">
  <Loggers>
    <Root level="error"/>
  </Loggers>
  <Appenders>
    <Console name="out"/>
  </Appenders>
</Configuration>
)",
       R"(<Configuration status="warn">
  <Loggers>
{LOGGER}
    <Root level="error"/>
  </Loggers>
  <Appenders>
{SOCKET}
{ASYNC}
    <Console name="out"/>
  </Appenders>
</Configuration>
)",
       ""},
      {"appenders_with_attributes", R"(<Configuration status="warn">
  <Appenders xmlns:x="urn:vask-7">
    <Console name="out"/>
  </Appenders>
  <Loggers>
    <Root level="error"/>
  </Loggers>
</Configuration>
)",
       std::nullopt, "could not find <Appenders> section in config file"},
      {"old_self_closing_socket_beside_operators_socket", R"(<Configuration status="warn">
  <Appenders>
    <!-- <Socket name="helmix-query-socket-base" host="localhost" port="1"/> -->
    <Socket name="helmix-query-socket-base" host="localhost" port="1"/>
    <Socket name="audit" host="localhost" port="{PORT}">
      <PatternLayout pattern="%m%n"/>
    </Socket>
  </Appenders>
  <Loggers>
    <Root level="error"/>
  </Loggers>
</Configuration>
)",
       R"(<Configuration status="warn">
  <Appenders>
{SOCKET}
{ASYNC}
    <!-- <Socket name="helmix-query-socket-base" host="localhost" port="1"/> -->
    <Socket name="audit" host="localhost" port="{PORT}">
      <PatternLayout pattern="%m%n"/>
    </Socket>
  </Appenders>
  <Loggers>
{LOGGER}
    <Root level="error"/>
  </Loggers>
</Configuration>
)",
       ""},
      {"crlf", EarlierSetUp("localhost", "1", "{TEMPLATE}"), kEarlierSetUpRewritten, "", true},
      {"broken_xml", "<Configuration>\n  <Appenders>\n  </Loggers>\n</Configuration>\n",
       std::nullopt, "failed to parse config file: "},
  };
}

}  // namespace agent::services::querylog::testing
