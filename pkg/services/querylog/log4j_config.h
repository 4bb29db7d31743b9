#pragma once

// The parts of an instance's log4j2 XML file that the agent reads and writes: the socket
// appender that sends query-log events to the agent, its asynchronous wrapper and the query
// logger's reference to that wrapper.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent::services::querylog {

// The names the agent's elements carry in the file.
inline constexpr std::string_view kSocketAppenderName = "helmix-query-socket-base";
inline constexpr std::string_view kAsyncAppenderName = "helmix-query-socket";
inline constexpr std::string_view kQueryLoggerName = "QueryLogger";
inline constexpr std::string_view kSocketHost = "localhost";

// The layout template of the agent's socket appender: one JSON object per event, with the
// event time (the form the query-log reader takes), the level, the query's map entries copied
// to the top level, and the exception's stack trace cut at its first line break. The map
// pattern must match a whole key, so it accepts exactly the keys the event record reads. The
// text, one line of 607 characters, cut here into pieces that join with nothing between them:
//
//   {"time": {"$resolver": "timestamp", "pattern": {"format": "yyyy-MM-dd HH:mm:ss.SSSZ",
//    "timeZone": "UTC"}}, "level": {"$resolver": "level", "field": "name"},
//    "includeFullMap": {"$resolver": "map", "pattern": "level|type|source|annotationData|
//   annotationData\\.app|annotationData\\.type|time|id|transactionId|elapsedTimeMs|planning|
//   waiting|allocatedBytes|pageHits|pageFaults|event|database|executingUser|runtime|query|
//   failureReason", "flatten": true}, "stacktrace": {"$resolver": "exception",
//    "field": "stackTrace",
//    "stackTrace": {"stringified": {"truncation": {"pointMatcherStrings": ["\r\n", "\r",
//    "\n"]}}}}}
//
// A layout counts as the agent's only when its eventTemplate equals this text exactly.
extern const std::string_view kEventTemplate;

// "AppenderRef" under an "Async" or a "Logger".
struct Log4jLoggerAppenderRef {
  std::string Ref;  // "ref"
};

// "JsonTemplateLayout" under a "Socket".
struct Log4jSocketAppenderJsonLayout {
  std::string Text;           // the element's character data
  std::string EventTemplate;  // "eventTemplate"
};

// "Socket" under "Appenders".
struct Socket {
  std::string Name;  // "name"
  std::string Host;  // "host"
  std::string Port;  // "port"
  std::optional<Log4jSocketAppenderJsonLayout> JsonLayout;
};

// "Async" under "Appenders".
struct Async {
  std::string Name;        // "name"
  std::string Blocking;    // "blocking"
  std::string BufferSize;  // "bufferSize"
  std::vector<Log4jLoggerAppenderRef> AppenderRef;
};

// "Logger" under "Loggers".
struct Logger {
  std::string Name;        // "name"
  std::string Level;       // "level"
  std::string Additivity;  // "additivity"
  std::vector<Log4jLoggerAppenderRef> AppenderRef;
  // Where the element's start tag begins in the text it was read from ('<'); not an XML field.
  std::optional<size_t> Offset;
};

// "Appenders" under the root.
struct Appenders {
  std::vector<querylog::Socket> Socket;
  std::vector<querylog::Async> Async;
};

// "Loggers" under the root.
struct Loggers {
  std::vector<querylog::Logger> Logger;
};

// The root element, whatever its name.
struct Log4jConfiguration {
  querylog::Appenders Appenders;
  querylog::Loggers Loggers;
};

// Reads the elements above from an XML text. Element and attribute names match exactly, letter
// case included; other elements and attributes are ignored. Several "Appenders" or "Loggers"
// sections add up. Errors describe what is wrong and where.
base::Result<Log4jConfiguration> ParseLog4jConfiguration(std::string_view xml);

// The agent's expected elements, as they are written.
Socket NewSocketAppender(int64_t port);
Async NewAsyncAppender();
Logger NewQueryLogger();

// An element as indented XML: every line starts with one blank and each nesting level adds
// two; an element without children still has its end tag; attribute values use character
// references for the characters XML reserves (a double quote as "&#34;"), and a line feed or
// tab in a value is dropped.
std::string MarshalSocket(const Socket& socket);
std::string MarshalAsync(const Async& async);
std::string MarshalLogger(const Logger& logger);
std::string MarshalAppenderRef(const Log4jLoggerAppenderRef& ref, std::string_view indent);

}  // namespace agent::services::querylog
