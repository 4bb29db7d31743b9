/*
 * Edits a Log4j configuration file so that the query logger feeds an async appender that wraps a
 * socket appender on the given port. EnsureAppender reads the file, getUpdatedConfigPayload works
 * out the new text, and a backup is written before the file is replaced. The parsed form only
 * decides what is missing; the edits are made on the original text, so the operator's other
 * content stays as written. Offsets from the parse fit only the unedited text, so an existing
 * logger is changed first, then old elements are removed and new ones inserted.
 */
#include "pkg/services/querylog/appender.h"

#include <algorithm>

#include "base/fmt.h"
#include "pkg/services/querylog/xml_text.h"
#include "pkg/storage/file_io.h"

namespace agent::services::querylog {
namespace {

bool HasRef(const std::vector<Log4jLoggerAppenderRef>& refs, std::string_view name) {
  return std::any_of(refs.begin(), refs.end(),
                     [&](const Log4jLoggerAppenderRef& r) { return r.Ref == name; });
}

std::string Marshal(const ConfigElement& element) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Socket>) return MarshalSocket(e);
        if constexpr (std::is_same_v<T, Async>) return MarshalAsync(e);
        if constexpr (std::is_same_v<T, Logger>) return MarshalLogger(e);
      },
      element);
}

// Appends each element on its own lines after a line break.
void AppendElements(std::string* out, const std::vector<ConfigElement>& elements,
                    std::string_view line_break) {
  for (const ConfigElement& e : elements) {
    *out += line_break;
    const std::string xml = Marshal(e);
    // Marshalled XML breaks its lines with a bare \n. For a different line break each one gains a
    // \r, so "a\nb" is written as "a\r\nb" to match a \r\n file.
    if (line_break == "\n") {
      *out += xml;
      continue;
    }
    for (const char c : xml) {
      if (c == '\n') *out += '\r';
      *out += c;
    }
  }
}

// `text` with the wrapper's reference added as the first child of the logger element that
// starts at `offset`; its other attributes and children stay. None when no element is there.
std::optional<std::string> AddReferenceInPlace(std::string_view text, size_t offset) {
  const std::optional<ElementSpan> span = ElementAt(text, offset);
  if (!span) return std::nullopt;
  const std::string indent(IndentBefore(text, offset));
  const std::string_view line_break = LineBreakOf(text);
  const std::string ref = MarshalAppenderRef({std::string(kAsyncAppenderName)}, indent + "  ");
  std::string out;
  if (!span->self_closing) {
    out.append(text.substr(0, span->tag_end));
    out += line_break;
    out += ref;
    out.append(text.substr(span->tag_end));
    return out;
  }
  // <Logger .../> becomes <Logger ...>, the reference, </Logger>.
  size_t slash = span->tag_end - 2;
  // Steps back over the blanks before the slash, so they are not kept in the new start tag. With
  // tag_end at 19 the slash is at 17; a single space at 16 moves it to 16, and with offset 0 the
  // first 16 characters are kept.
  while (slash > offset && (text[slash - 1] == ' ' || text[slash - 1] == '\t' ||
                            text[slash - 1] == '\n' || text[slash - 1] == '\r')) {
    --slash;
  }
  out.append(text.substr(0, slash));
  out += ">";
  out += line_break;
  out += ref;
  out += line_break;
  out += indent;
  out += "</Logger>";
  out.append(text.substr(span->tag_end));
  return out;
}

}  // namespace

// Reports what has to be written: an empty optional means that part is already in place, and two
// empty ones mean the file is up to date.
std::pair<std::optional<Appenders>, std::optional<Logger>> getAppendersAndLogger(
    const Log4jConfiguration& config, int64_t port) {
  const std::string port_text = std::to_string(port);
  const bool socket_ok = std::any_of(
      config.Appenders.Socket.begin(), config.Appenders.Socket.end(), [&](const Socket& s) {
        // The parsed port is text, so the number is compared as its decimal string. A socket with
        // another port, host or event template counts as missing.
        return s.Host == kSocketHost && s.Port == port_text && s.Name == kSocketAppenderName &&
               s.JsonLayout && s.JsonLayout->EventTemplate == kEventTemplate;
      });
  const bool async_ok =
      std::any_of(config.Appenders.Async.begin(), config.Appenders.Async.end(), [](const Async& a) {
        return a.Name == kAsyncAppenderName && HasRef(a.AppenderRef, kSocketAppenderName);
      });
  std::optional<Appenders> appenders;
  // If either half is missing, both are renewed, because the caller removes and inserts the two
  // together.
  if (!socket_ok || !async_ok) {
    appenders = Appenders{{NewSocketAppender(port)}, {NewAsyncAppender()}};
  }

  const auto& loggers = config.Loggers.Logger;
  const auto found = std::find_if(loggers.begin(), loggers.end(),
                                  [](const Logger& l) { return l.Name == kQueryLoggerName; });
  Logger logger = found != loggers.end() ? *found : NewQueryLogger();
  std::optional<Logger> to_write;
  if (!HasRef(logger.AppenderRef, kAsyncAppenderName)) {
    logger.AppenderRef.push_back({std::string(kAsyncAppenderName)});
    to_write = std::move(logger);
  }
  return {std::move(appenders), std::move(to_write)};
}

// Removes one whole element, the one whose start tag matches start, not just the text between the
// two strings. The text comes back unchanged if no such element is found.
std::string removeBetween(std::string_view text, std::string_view start, std::string_view end) {
  const std::optional<size_t> at = FindStartTag(text, start);
  if (!at) return std::string(text);
  const std::optional<ElementSpan> span = ElementAt(text, *at);
  if (!span) return std::string(text);
  if (!span->self_closing) {
    // The end text names the end tag: "</socket>" closes a "Socket" element.
    std::string_view end_name = end;
    if (end_name.starts_with("</")) end_name.remove_prefix(2);
    if (end_name.ends_with(">")) end_name.remove_suffix(1);
    // If the element's real end tag differs from the expected name in more than letter case,
    // nothing is cut.
    if (!EqualsFold(span->end_name, end_name)) return std::string(text);
  }
  const auto [begin, stop] = ElementLineExtent(text, *span);
  std::string out(text.substr(0, begin));
  out.append(text.substr(stop));
  return out;
}

base::Result<std::string> addElementsToConfig(std::string_view text,
                                              const std::vector<ConfigElement>& appenders,
                                              const std::vector<ConfigElement>& loggers) {
  constexpr std::string_view kAppendersTag = "<Appenders>";
  constexpr std::string_view kLoggersTag = "<Loggers>";
  // An exact search: a section tag with attributes or other capitals is not found and ends in an
  // error. Both sections must exist even when one list is empty.
  const size_t appenders_at = text.find(kAppendersTag);
  if (appenders_at == std::string_view::npos) {
    return base::Errorf("could not find %s section in config file", kAppendersTag);
  }
  const size_t loggers_at = text.find(kLoggersTag);
  if (loggers_at == std::string_view::npos) {
    return base::Errorf("could not find %s section in config file", kLoggersTag);
  }
  struct Section {
    size_t end;  // past the tag
    const std::vector<ConfigElement>* elements;
  };
  Section first{appenders_at + kAppendersTag.size(), &appenders};
  Section second{loggers_at + kLoggersTag.size(), &loggers};
  // The output is built in one pass from front to back, so the section that comes earlier must be
  // first. With the appenders tag (11 characters) at 20 and the loggers tag (9 characters) at 100,
  // the pieces copied are 0 to 31, 31 to 109 and 109 to the end.
  if (loggers_at < appenders_at) std::swap(first, second);

  const std::string_view line_break = LineBreakOf(text);
  std::string out(text.substr(0, first.end));
  AppendElements(&out, *first.elements, line_break);
  out.append(text.substr(first.end, second.end - first.end));
  AppendElements(&out, *second.elements, line_break);
  out.append(text.substr(second.end));
  return out;
}

base::Result<std::optional<std::string>> getUpdatedConfigPayload(const helpers::Logger& log,
                                                                 std::string_view payload,
                                                                 int64_t port) {
  base::Result<Log4jConfiguration> config = ParseLog4jConfiguration(payload);
  if (!config) return base::Errorf("failed to parse config file: %w", config.error());
  auto [appenders, logger] = getAppendersAndLogger(*config, port);
  // Success without a value tells EnsureAppender to write neither a backup nor the file, which
  // differs from an error.
  if (!appenders && !logger) {
    log.Info().Msg("Conf is already up-to-date");
    return std::optional<std::string>();
  }

  std::string text(payload);
  std::vector<ConfigElement> add_appenders;
  std::vector<ConfigElement> add_loggers;
  if (logger && logger->Offset) {
    // An existing logger gains the reference where it stands, before any other edit moves it,
    // so nothing else the operator wrote in it is lost.
    if (std::optional<std::string> edited = AddReferenceInPlace(text, *logger->Offset)) {
      text = std::move(*edited);
      // Cleared so the block below neither removes the edited logger nor adds a second one. If the
      // edit yields nothing, logger stays set and is removed and inserted anew.
      logger.reset();
    }
  }
  if (appenders) {
    // Old elements go before the new ones are added, since addElementsToConfig only inserts and
    // would leave two of one name. Socket elements are looked for under both names.
    for (const std::string_view name : {kSocketAppenderName, kAsyncAppenderName}) {
      text = removeBetween(text, base::Sprintf("<socket name=\"%s\"", name), "</socket>");
    }
    text = removeBetween(text, base::Sprintf("<async name=\"%s\"", kAsyncAppenderName), "</async>");
    for (Socket& s : appenders->Socket) add_appenders.emplace_back(std::move(s));
    for (Async& a : appenders->Async) add_appenders.emplace_back(std::move(a));
  }
  if (logger) {
    text = removeBetween(text, "<logger name=\"querylogger\"", "</logger>");
    add_loggers.emplace_back(std::move(*logger));
  }
  // Both lists may be empty after an edit in place; the text then passes through unchanged,
  // provided both sections are found.
  base::Result<std::string> updated = addElementsToConfig(text, add_appenders, add_loggers);
  if (!updated) return updated.error();
  return std::optional<std::string>(std::move(*updated));
}

base::Error makeConfigBackup(const helpers::Logger& log, const std::string& path,
                             const RenameFunc& rename) {
  base::Result<std::string> old = storage::ReadFile(path);
  if (!old) return old.error();
  if (base::Error err = WritePrivateFile(path + ".backup", *old, rename)) return err;
  log.Info().Msg("Config has been backed up");
  return nullptr;
}

base::Error EnsureAppender(const helpers::Logger& log, const std::string& path, int64_t port,
                           const RenameFunc& rename) {
  log.Info().Msgf("Start to read conf file: <%s>", path);
  base::Result<std::string> payload = storage::ReadFile(path);
  if (!payload) return base::Errorf("failed to open config file: %w", payload.error());
  base::Result<std::optional<std::string>> updated = getUpdatedConfigPayload(log, *payload, port);
  if (!updated) return updated.error();
  if (!updated->has_value()) return nullptr;

  log.Info().Msg("Writing updated conf");
  // The backup has to succeed first; if it fails, the function returns before the config is
  // replaced.
  if (base::Error err = makeConfigBackup(log, path, rename)) {
    return base::Errorf("failed to make backup copy of conf: %w", err);
  }
  if (base::Error err = ReplaceFileContent(path, **updated, rename)) {
    return base::Errorf("failed to write updated conf: %w", err);
  }
  return nullptr;
}

}  // namespace agent::services::querylog
