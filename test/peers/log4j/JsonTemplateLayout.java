// A layout for the test peer that writes one JSON object per event, driven by the resolvers of
// an event template (the packaged log4j2 has no template layout): "timestamp" (a pattern with
// format and timeZone), "level" (field "name"), "map" (the entries of a MapMessage whose key
// the pattern matches whole; flatten puts them at the top level) and "exception" (the stack
// trace, cut at the first of its truncation point matchers). Numbers are written as JSON
// numbers, texts as strings and a Map as an object. Any other template fails the configuration.

import java.io.PrintWriter;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.time.ZoneId;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import org.apache.logging.log4j.core.Layout;
import org.apache.logging.log4j.core.LogEvent;
import org.apache.logging.log4j.core.config.Node;
import org.apache.logging.log4j.core.config.plugins.Plugin;
import org.apache.logging.log4j.core.config.plugins.PluginAttribute;
import org.apache.logging.log4j.core.config.plugins.PluginFactory;
import org.apache.logging.log4j.core.layout.AbstractStringLayout;
import org.apache.logging.log4j.message.MapMessage;
import org.apache.logging.log4j.message.Message;

@Plugin(name = "JsonTemplateLayout", category = Node.CATEGORY,
        elementType = Layout.ELEMENT_TYPE, printObject = true)
public final class JsonTemplateLayout extends AbstractStringLayout {
  private interface Resolver {
    void write(LogEvent event, String key, Map<String, Object> out);
  }

  private final List<Map.Entry<String, Resolver>> members;

  private JsonTemplateLayout(List<Map.Entry<String, Resolver>> members) {
    super(StandardCharsets.UTF_8);
    this.members = members;
  }

  @PluginFactory
  public static JsonTemplateLayout createLayout(
      @PluginAttribute("eventTemplate") final String eventTemplate) {
    if (eventTemplate == null || eventTemplate.isEmpty()) {
      throw new IllegalArgumentException("eventTemplate is missing");
    }
    final Object parsed = new TemplateReader(eventTemplate).readWhole();
    if (!(parsed instanceof Map)) throw new IllegalArgumentException("template is not an object");
    final List<Map.Entry<String, Resolver>> members = new ArrayList<>();
    for (Map.Entry<?, ?> e : ((Map<?, ?>) parsed).entrySet()) {
      members.add(Map.entry((String) e.getKey(), resolver((String) e.getKey(), e.getValue())));
    }
    return new JsonTemplateLayout(members);
  }

  private static Resolver resolver(String key, Object spec) {
    if (!(spec instanceof Map)) throw new IllegalArgumentException(key + ": not an object");
    final Map<?, ?> m = (Map<?, ?>) spec;
    final Object name = m.get("$resolver");
    if ("timestamp".equals(name)) {
      final Map<?, ?> p = (Map<?, ?>) m.get("pattern");
      final DateTimeFormatter f = DateTimeFormatter.ofPattern((String) p.get("format"))
          .withZone(ZoneId.of((String) p.get("timeZone")));
      return (event, k, out) -> out.put(k, f.format(Instant.ofEpochMilli(event.getTimeMillis())));
    }
    if ("level".equals(name)) {
      if (!"name".equals(m.get("field"))) throw new IllegalArgumentException(key + ": field");
      return (event, k, out) -> out.put(k, event.getLevel().name());
    }
    if ("map".equals(name)) {
      final Pattern pattern = Pattern.compile((String) m.get("pattern"));
      final boolean flatten = Boolean.TRUE.equals(m.get("flatten"));
      return (event, k, out) -> {
        final Message msg = event.getMessage();
        if (!(msg instanceof MapMessage)) return;
        final Map<String, Object> picked = flatten ? out : new LinkedHashMap<>();
        for (Map.Entry<String, ?> e : ((MapMessage<?, ?>) msg).getData().entrySet()) {
          if (pattern.matcher(e.getKey()).matches()) picked.put(e.getKey(), e.getValue());
        }
        if (!flatten) out.put(k, picked);
      };
    }
    if ("exception".equals(name)) {
      final List<String> cuts = new ArrayList<>();
      final Object st = m.get("stackTrace");
      if (st instanceof Map && ((Map<?, ?>) st).get("stringified") instanceof Map) {
        final Object tr = ((Map<?, ?>) ((Map<?, ?>) st).get("stringified")).get("truncation");
        if (tr instanceof Map && ((Map<?, ?>) tr).get("pointMatcherStrings") instanceof List) {
          for (Object c : (List<?>) ((Map<?, ?>) tr).get("pointMatcherStrings")) cuts.add((String) c);
        }
      }
      return (event, k, out) -> {
        if (event.getThrown() == null) return;
        final StringWriter sw = new StringWriter();
        event.getThrown().printStackTrace(new PrintWriter(sw));
        String text = sw.toString();
        int cut = text.length();
        for (String c : cuts) {
          final int at = text.indexOf(c);
          if (at >= 0 && at < cut) cut = at;
        }
        out.put(k, text.substring(0, cut));
      };
    }
    throw new IllegalArgumentException(key + ": unknown resolver " + name);
  }

  @Override
  public String toSerializable(LogEvent event) {
    final Map<String, Object> out = new LinkedHashMap<>();
    for (Map.Entry<String, Resolver> m : members) m.getValue().write(event, m.getKey(), out);
    final StringBuilder sb = new StringBuilder();
    writeValue(sb, out);
    return sb.append('\n').toString();
  }

  private static void writeValue(StringBuilder sb, Object v) {
    if (v == null) {
      sb.append("null");
    } else if (v instanceof Number || v instanceof Boolean) {
      sb.append(v);
    } else if (v instanceof Map) {
      sb.append('{');
      boolean first = true;
      for (Map.Entry<?, ?> e : ((Map<?, ?>) v).entrySet()) {
        if (!first) sb.append(',');
        first = false;
        writeString(sb, String.valueOf(e.getKey()));
        sb.append(':');
        writeValue(sb, e.getValue());
      }
      sb.append('}');
    } else {
      writeString(sb, v.toString());
    }
  }

  private static void writeString(StringBuilder sb, String s) {
    sb.append('"');
    for (int i = 0; i < s.length(); i++) {
      final char c = s.charAt(i);
      switch (c) {
        case '"': sb.append("\\\""); break;
        case '\\': sb.append("\\\\"); break;
        case '\n': sb.append("\\n"); break;
        case '\r': sb.append("\\r"); break;
        case '\t': sb.append("\\t"); break;
        default:
          if (c < 0x20) {
            sb.append(String.format("\\u%04x", (int) c));
          } else {
            sb.append(c);
          }
      }
    }
    sb.append('"');
  }

  // Reads the template's JSON: objects (members in order), arrays, strings, numbers, literals.
  private static final class TemplateReader {
    private final String s;
    private int i;

    TemplateReader(String s) {
      this.s = s;
    }

    Object readWhole() {
      final Object v = value();
      blanks();
      if (i != s.length()) throw fail("text after the value");
      return v;
    }

    private IllegalArgumentException fail(String what) {
      return new IllegalArgumentException("event template: " + what + " at " + i);
    }

    private void blanks() {
      while (i < s.length() && " \t\r\n".indexOf(s.charAt(i)) >= 0) i++;
    }

    private void expect(char c) {
      blanks();
      if (i >= s.length() || s.charAt(i) != c) throw fail("expected " + c);
      i++;
    }

    private Object value() {
      blanks();
      if (i >= s.length()) throw fail("unexpected end");
      final char c = s.charAt(i);
      if (c == '{') {
        i++;
        final Map<String, Object> m = new LinkedHashMap<>();
        blanks();
        if (i < s.length() && s.charAt(i) == '}') {
          i++;
          return m;
        }
        do {
          blanks();
          final String k = string();
          expect(':');
          m.put(k, value());
          blanks();
        } while (i < s.length() && s.charAt(i) == ',' && ++i > 0);
        expect('}');
        return m;
      }
      if (c == '[') {
        i++;
        final List<Object> l = new ArrayList<>();
        blanks();
        if (i < s.length() && s.charAt(i) == ']') {
          i++;
          return l;
        }
        do {
          l.add(value());
          blanks();
        } while (i < s.length() && s.charAt(i) == ',' && ++i > 0);
        expect(']');
        return l;
      }
      if (c == '"') return string();
      for (String lit : new String[] {"true", "false", "null"}) {
        if (s.startsWith(lit, i)) {
          i += lit.length();
          return lit.equals("null") ? null : Boolean.valueOf(lit.equals("true"));
        }
      }
      final int start = i;
      while (i < s.length() && "+-0123456789.eE".indexOf(s.charAt(i)) >= 0) i++;
      if (start == i) throw fail("unexpected character");
      return Double.valueOf(s.substring(start, i));
    }

    private String string() {
      if (i >= s.length() || s.charAt(i) != '"') throw fail("expected a string");
      i++;
      final StringBuilder sb = new StringBuilder();
      while (true) {
        if (i >= s.length()) throw fail("unterminated string");
        final char c = s.charAt(i++);
        if (c == '"') return sb.toString();
        if (c != '\\') {
          sb.append(c);
          continue;
        }
        if (i >= s.length()) throw fail("unterminated escape");
        final char e = s.charAt(i++);
        switch (e) {
          case 'n': sb.append('\n'); break;
          case 'r': sb.append('\r'); break;
          case 't': sb.append('\t'); break;
          case 'b': sb.append('\b'); break;
          case 'f': sb.append('\f'); break;
          case 'u':
            if (i + 4 > s.length()) throw fail("short escape");
            sb.append((char) Integer.parseInt(s.substring(i, i + 4), 16));
            i += 4;
            break;
          default: sb.append(e);
        }
      }
    }
  }
}
