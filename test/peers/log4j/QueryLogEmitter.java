// Logs invented query-log events through the logger "QueryLogger", configured by the log4j2 file
// that -Dlog4j2.configurationFile names. Prints the configured appenders and QueryLogger's
// references, then a summary of what it logged. Exits 2 when log4j2 reports any error
// (configuration, connection, a full queue), 1 on bad arguments.
//
//   java -cp OUT:log4j-api.jar:log4j-core.jar -Dlog4j2.configurationFile=FILE \
//       QueryLogEmitter --count N --seed S [--query-size B] [--annotation quorel|json|flat|none]
//       [--error-share F] [--agent-share F] [--size-mix B:W,B:W,...] [--multibyte true]
//       [--secret TEXT]
//
// --size-mix picks each query's size from the sizes B with weights W (it replaces
// --query-size); --multibyte adds words with literals in several scripts; --secret puts the
// text as a literal into every query and failure reason, for tests that look for it elsewhere.

import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import org.apache.logging.log4j.Level;
import org.apache.logging.log4j.LogManager;
import org.apache.logging.log4j.Logger;
import org.apache.logging.log4j.core.Appender;
import org.apache.logging.log4j.core.LoggerContext;
import org.apache.logging.log4j.core.config.AppenderRef;
import org.apache.logging.log4j.core.config.Configuration;
import org.apache.logging.log4j.core.config.LoggerConfig;
import org.apache.logging.log4j.message.MapMessage;
import org.apache.logging.log4j.status.StatusData;
import org.apache.logging.log4j.status.StatusListener;
import org.apache.logging.log4j.status.StatusLogger;

public final class QueryLogEmitter {
  private static final List<String> errors = Collections.synchronizedList(new ArrayList<>());

  private static final String[] WORDS = {
    "MATCH", "(n:Ledger)", "WHERE", "n.owner", "=", "$owner", "RETURN", "n.total", "ORDER", "BY",
    "n.stamp", "LIMIT", "25", "WITH", "collect(n)", "AS", "rows", "UNWIND", "'vask-7'", "SET"
  };
  private static final String[] MULTIBYTE_WORDS = {
    "'Grüße aus Köln'", "\"ведомость\"", "'台帳の合計'", "n.note", "<>", "'καλημέρα'", "'€ 12,50'"
  };

  public static void main(String[] args) {
    long count = 10;
    long seed = 1;
    int querySize = 40;
    String annotation = "flat";
    double errorShare = 0;
    double agentShare = 0;
    final List<int[]> sizeMix = new ArrayList<>();
    boolean multibyte = false;
    String secret = "";
    try {
      for (int i = 0; i < args.length; i += 2) {
        if (i + 1 >= args.length) throw new IllegalArgumentException("missing value for " + args[i]);
        final String v = args[i + 1];
        switch (args[i]) {
          case "--count": count = Long.parseLong(v); break;
          case "--seed": seed = Long.parseLong(v); break;
          case "--query-size": querySize = Integer.parseInt(v); break;
          case "--annotation": annotation = v; break;
          case "--error-share": errorShare = Double.parseDouble(v); break;
          case "--agent-share": agentShare = Double.parseDouble(v); break;
          case "--size-mix":
            for (String part : v.split(",")) {
              final String[] bw = part.split(":");
              if (bw.length != 2) throw new IllegalArgumentException("bad size mix " + v);
              sizeMix.add(new int[] {Integer.parseInt(bw[0]), Integer.parseInt(bw[1])});
            }
            break;
          case "--multibyte": multibyte = Boolean.parseBoolean(v); break;
          case "--secret": secret = v; break;
          default: throw new IllegalArgumentException("unknown option " + args[i]);
        }
      }
      if (!List.of("quorel", "json", "flat", "none").contains(annotation)) {
        throw new IllegalArgumentException("unknown annotation form " + annotation);
      }
    } catch (IllegalArgumentException e) {
      System.err.println("usage error: " + e.getMessage());
      System.exit(1);
    }

    // Registered before the first logger, so errors while the file is read are heard too.
    StatusLogger.getLogger().registerListener(new StatusListener() {
      @Override public void log(StatusData data) {
        if (data.getLevel().isMoreSpecificThan(Level.ERROR)) errors.add(data.getFormattedStatus());
      }
      @Override public Level getStatusLevel() { return Level.ERROR; }
      @Override public void close() {}
    });

    Logger log = null;
    Configuration cfg = null;
    try {
      log = LogManager.getLogger("QueryLogger");
      cfg = ((LoggerContext) LogManager.getContext(false)).getConfiguration();
    } catch (RuntimeException e) {
      errors.add("configuration failed: " + e);
    }
    exitOnErrors();
    for (Map.Entry<String, Appender> e : cfg.getAppenders().entrySet()) {
      System.out.println("appender " + e.getKey() + " " + e.getValue().getClass().getSimpleName());
    }
    final LoggerConfig lc = cfg.getLoggerConfig("QueryLogger");
    final List<String> refs = new ArrayList<>();
    for (AppenderRef r : lc.getAppenderRefs()) refs.add(r.getRef());
    System.out.println("logger " + (lc.getName().isEmpty() ? "(root)" : lc.getName()) + " level "
        + lc.getLevel() + " refs " + String.join(",", refs));
    exitOnErrors();

    final Random random = new Random(seed);
    long failed = 0;
    long agent = 0;
    for (long i = 0; i < count; i++) {
      final boolean fails = random.nextDouble() < errorShare;
      final boolean own = random.nextDouble() < agentShare;
      final Map<String, Object> m = new LinkedHashMap<>();
      m.put("type", "query");
      m.put("event", fails ? "fail" : "success");
      m.put("id", "vask-" + i);
      m.put("transactionId", Long.valueOf(7000 + i));
      m.put("elapsedTimeMs", Long.valueOf(random.nextInt(5000)));
      m.put("planning", Long.valueOf(random.nextInt(50)));
      m.put("waiting", Long.valueOf(random.nextInt(20)));
      m.put("allocatedBytes", Long.valueOf(random.nextInt(1 << 20)));
      m.put("pageHits", Long.valueOf(random.nextInt(100000)));
      m.put("pageFaults", Long.valueOf(random.nextInt(100)));
      m.put("source", "vask-session\tvask\tledger-app/2.1\t\tclient/127.0.0.1:" + (40000 + i % 20000)
          + "\tserver/127.0.0.1:7690>");
      m.put("database", "ledger" + (i % 3));
      m.put("executingUser", own ? "helmix" : "clerk-" + (i % 5));
      m.put("runtime", i % 2 == 0 ? "slotted" : "pipelined");
      final int size = sizeMix.isEmpty() ? querySize : pickSize(random, sizeMix);
      String text = multibyte ? mixedQuery(random, size) : query(random, size);
      if (!secret.isEmpty()) text += " AND n.code = '" + secret + "'";
      m.put("query", text);
      // Not one of the keys the layout passes: it must not reach the listener.
      m.put("hiddenNote", "vask-internal");
      final String app = own ? "zarvo-helmix-agent_0.9.1" : "ledger-app-" + (i % 4);
      final String kind = own ? "system" : "user-direct";
      switch (annotation) {
        case "quorel": m.put("annotationData", "{app: '" + app + "', type: '" + kind + "'}"); break;
        case "json": {
          final Map<String, Object> data = new LinkedHashMap<>();
          data.put("app", app);
          data.put("type", kind);
          m.put("annotationData", data);
          break;
        }
        case "flat":
          m.put("annotationData.app", app);
          m.put("annotationData.type", kind);
          break;
        default: break;
      }
      if (fails) {
        m.put("failureReason", "vask-7: ledger " + i + " is locked\nby another writer"
            + (secret.isEmpty() ? "" : " holding code '" + secret + "'"));
        failed++;
      }
      if (own) agent++;
      @SuppressWarnings({"rawtypes", "unchecked"})
      final MapMessage msg = new MapMessage(m);
      if (fails) {
        log.error(msg);
      } else {
        log.info(msg);
      }
    }
    // Stopping drains the asynchronous queue and closes the socket.
    LogManager.shutdown();
    System.out.println("emitted " + count + " failed " + failed + " agent " + agent);
    exitOnErrors();
    System.out.flush();
    System.exit(0);
  }

  private static String query(Random random, int size) {
    final StringBuilder sb = new StringBuilder();
    while (sb.length() < size) {
      if (sb.length() > 0) sb.append(' ');
      sb.append(WORDS[random.nextInt(WORDS.length)]);
    }
    return sb.toString();
  }

  private static int pickSize(Random random, List<int[]> mix) {
    int total = 0;
    for (int[] bw : mix) total += bw[1];
    int r = random.nextInt(total);
    for (int[] bw : mix) {
      if (r < bw[1]) return bw[0];
      r -= bw[1];
    }
    return mix.get(mix.size() - 1)[0];
  }

  // About one word in four from MULTIBYTE_WORDS; sizes count UTF-16 units, close enough.
  private static String mixedQuery(Random random, int size) {
    final StringBuilder sb = new StringBuilder();
    while (sb.length() < size) {
      if (sb.length() > 0) sb.append(' ');
      if (random.nextInt(4) == 0) {
        sb.append(MULTIBYTE_WORDS[random.nextInt(MULTIBYTE_WORDS.length)]);
      } else {
        sb.append(WORDS[random.nextInt(WORDS.length)]);
      }
    }
    return sb.toString();
  }

  private static void exitOnErrors() {
    if (errors.isEmpty()) return;
    synchronized (errors) {
      for (String e : errors) System.err.println("log4j2 error: " + e);
    }
    System.out.flush();
    System.err.flush();
    // halt: shutdown hooks could wait on a configuration that is half set up.
    Runtime.getRuntime().halt(2);
  }
}
