/*
 * Reads the appenders and loggers of a log4j XML configuration into plain structs and writes
 * single elements back as XML text. ParseLog4jConfiguration walks the parsed tree through the Read
 * helpers, while the New functions build the elements for the query log with fixed names. The
 * Marshal functions return fragments, not a whole document, and share StartTag and AppendAttrValue
 * so that all values are escaped alike. A parsed logger also keeps the offset of its element,
 * which ties it to its place in the input text.
 */
#include "pkg/services/querylog/log4j_config.h"

#include <pugixml.hpp>

#include "base/fmt.h"

namespace agent::services::querylog {

// The adjacent literals join into one JSON text without separators, so a piece must end with the
// space or bar that the next one needs. They are raw strings: the doubled backslashes and the
// line-break escapes reach log4j as written and are decoded by its JSON reader, which leaves an
// escaped dot in the pattern.
const std::string_view kEventTemplate =
    R"({"time": {"$resolver": "timestamp", "pattern": {"format": "yyyy-MM-dd HH:mm:ss.SSSZ", )"
    R"("timeZone": "UTC"}}, "level": {"$resolver": "level", "field": "name"}, )"
    R"("includeFullMap": {"$resolver": "map", "pattern": )"
    R"("level|type|source|annotationData|annotationData\\.app|annotationData\\.type|time|id|)"
    R"(transactionId|elapsedTimeMs|planning|waiting|allocatedBytes|pageHits|pageFaults|event|)"
    R"(database|executingUser|runtime|query|failureReason", "flatten": true}, )"
    R"("stacktrace": {"$resolver": "exception", "field": "stackTrace", "stackTrace": )"
    R"({"stringified": {"truncation": {"pointMatcherStrings": ["\r\n", "\r", "\n"]}}}}})";

namespace {

// Keeps document order. A reference without a `ref` attribute yields an empty name, since pugixml
// returns an empty string for a missing attribute.
std::vector<Log4jLoggerAppenderRef> ReadRefs(const pugi::xml_node& parent) {
  std::vector<Log4jLoggerAppenderRef> refs;
  for (const pugi::xml_node& n : parent.children("AppenderRef")) {
    refs.push_back({n.attribute("ref").value()});
  }
  return refs;
}

Socket ReadSocket(const pugi::xml_node& n) {
  Socket s{n.attribute("name").value(), n.attribute("host").value(), n.attribute("port").value(),
           std::nullopt};
  // An element that is present but empty still sets JsonLayout; only a missing one leaves it
  // unset, and MarshalSocket keeps that difference.
  if (const pugi::xml_node layout = n.child("JsonTemplateLayout")) {
    std::string text;
    for (const pugi::xml_node& c : layout.children()) {
      // Text may come in several nodes, for instance around a comment or a CDATA section, so the
      // pieces are joined.
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    }
    s.JsonLayout =
        Log4jSocketAppenderJsonLayout{std::move(text), layout.attribute("eventTemplate").value()};
  }
  return s;
}

// `xml` must be the same text that was parsed, as the node's offset is looked up in it.
Logger ReadLogger(const pugi::xml_node& n, std::string_view xml) {
  Logger l{n.attribute("name").value(), n.attribute("level").value(),
           n.attribute("additivity").value(), ReadRefs(n), std::nullopt};
  // The parser keeps element names where they were in the text, so the name's position, one
  // past the '<', locates the element; checked all the same.
  const ptrdiff_t at = n.offset_debug();
  // For an element whose '<' is at 5 the name is at 6, so `at` is 6 and Offset becomes 5. If the
  // text there does not match, Offset stays unset and no wrong position is passed on.
  if (at >= 1 && static_cast<size_t>(at) < xml.size() && xml[at - 1] == '<' &&
      xml.substr(at).starts_with("Logger")) {
    l.Offset = static_cast<size_t>(at - 1);
  }
  return l;
}

// Appends `value` as an XML attribute value: reserved characters as character references, line
// feeds and tabs dropped.
void AppendAttrValue(std::string* out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '"':
        *out += "&#34;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      // A bare carriage return would be turned into a line feed by an XML reader; as a reference
      // it survives.
      case '\r':
        *out += "&#xD;";
        break;
      case '\n':
      case '\t':
        break;
      default:
        *out += c;
    }
  }
}

using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;

// `<Name a="v" ...>` with the attributes in the order given.
std::string StartTag(std::string_view name, const Attrs& attrs) {
  std::string out = "<";
  out += name;
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    AppendAttrValue(&out, value);
    out += '"';
  }
  out += '>';
  return out;
}

// Puts a newline before each reference and none after the last, so callers add the break before
// their end tag themselves, and only if there were references.
void AppendRefs(std::string* out, const std::vector<Log4jLoggerAppenderRef>& refs) {
  for (const Log4jLoggerAppenderRef& r : refs) {
    *out += '\n';
    *out += MarshalAppenderRef(r, "   ");
  }
}

}  // namespace

base::Result<Log4jConfiguration> ParseLog4jConfiguration(std::string_view xml) {
  pugi::xml_document doc;
  // Naming the encoding avoids detection and conversion, so the offsets count bytes of `xml`.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return base::Errorf("%s at offset %d", parsed.description(), parsed.offset);
  const pugi::xml_node root = doc.document_element();
  if (!root) return base::New("no root element");

  Log4jConfiguration cfg;
  // Repeated sections are merged in document order. Only direct children are read, and the root's
  // own name is not checked.
  for (const pugi::xml_node& section : root.children("Appenders")) {
    for (const pugi::xml_node& n : section.children("Socket")) {
      cfg.Appenders.Socket.push_back(ReadSocket(n));
    }
    for (const pugi::xml_node& n : section.children("Async")) {
      cfg.Appenders.Async.push_back(Async{n.attribute("name").value(),
                                          n.attribute("blocking").value(),
                                          n.attribute("bufferSize").value(), ReadRefs(n)});
    }
  }
  for (const pugi::xml_node& section : root.children("Loggers")) {
    for (const pugi::xml_node& n : section.children("Logger")) {
      cfg.Loggers.Logger.push_back(ReadLogger(n, xml));
    }
  }
  return cfg;
}

Socket NewSocketAppender(int64_t port) {
  return Socket{std::string(kSocketAppenderName), std::string(kSocketHost), std::to_string(port),
                Log4jSocketAppenderJsonLayout{"", std::string(kEventTemplate)}};
}

Async NewAsyncAppender() {
  // Refers to the socket appender by the same constant that NewSocketAppender uses as its name;
  // the two must agree for log4j to connect them.
  return Async{
      std::string(kAsyncAppenderName), "false", "10000", {{std::string(kSocketAppenderName)}}};
}

Logger NewQueryLogger() {
  // Starts without appender references, so it sends nothing to an appender of its own until one is
  // added.
  return Logger{std::string(kQueryLoggerName), "INFO", "false", {}, std::nullopt};
}

std::string MarshalAppenderRef(const Log4jLoggerAppenderRef& ref, std::string_view indent) {
  std::string out(indent);
  out += StartTag("AppenderRef", {{"ref", ref.Ref}});
  out += "</AppenderRef>";
  return out;
}

std::string MarshalSocket(const Socket& socket) {
  std::string out = " ";
  out += StartTag("Socket", {{"name", socket.Name}, {"host", socket.Host}, {"port", socket.Port}});
  // Without a layout the end tag follows the start tag directly, with no line break between them.
  if (socket.JsonLayout) {
    out += "\n   ";
    out += StartTag("JsonTemplateLayout", {{"eventTemplate", socket.JsonLayout->EventTemplate}});
    // Character data is escaped like an attribute value, quotes included.
    AppendAttrValue(&out, socket.JsonLayout->Text);
    out += "</JsonTemplateLayout>\n ";
  }
  out += "</Socket>";
  return out;
}

// Unlike MarshalLogger, writes all attributes even when their values are empty.
std::string MarshalAsync(const Async& async) {
  std::string out = " ";
  out += StartTag(
      "Async",
      {{"name", async.Name}, {"blocking", async.Blocking}, {"bufferSize", async.BufferSize}});
  AppendRefs(&out, async.AppenderRef);
  if (!async.AppenderRef.empty()) out += "\n ";
  out += "</Async>";
  return out;
}

std::string MarshalLogger(const Logger& logger) {
  std::string out = " ";
  // An attribute the operator left out is not written as "": level="" changes the logging.
  Attrs attrs = {{"name", logger.Name}};
  // The views in `attrs` point into `logger`, which outlives them here.
  if (!logger.Level.empty()) attrs.emplace_back("level", logger.Level);
  if (!logger.Additivity.empty()) attrs.emplace_back("additivity", logger.Additivity);
  out += StartTag("Logger", attrs);
  AppendRefs(&out, logger.AppenderRef);
  if (!logger.AppenderRef.empty()) out += "\n ";
  out += "</Logger>";
  return out;
}

}  // namespace agent::services::querylog
