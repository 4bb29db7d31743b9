/*
 * Checks the decoders from the outside: literal bodies go in through NewDecoder, and the families
 * or the error that come out are compared with what each test spells out. ExpectFamilies serves
 * the bodies that must decode, running DecodeAll and then matching its result field by field
 * against protobuf text parsed by Families. Bodies that must fail go to DecodeAll directly, since
 * the error is all that matters there. Delimited builds the binary bodies, and the remaining tests
 * cover FormatOf and the number parsers, whose rounding and rejection rules the text formats rest
 * on.
 */
#include "pkg/exposition/decoder.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/exposition/numbers.h"

namespace agent::exposition {
namespace {

// Every family of `body`, or the decoder's error.
base::Result<std::vector<MetricFamily>> DecodeAll(std::string_view body, Format format) {
  // The decoder views `body` in place, so the caller's storage has to last until this function
  // returns. A temporary in the call expression is enough.
  std::unique_ptr<Decoder> d = NewDecoder(body, format);
  std::vector<MetricFamily> out;
  for (;;) {
    // A fresh message for each round, because the previous one was moved into `out`.
    MetricFamily f;
    base::Result<bool> more = d->Decode(f);
    // An error replaces the whole list, so families read before it are dropped. That matters for
    // the delimited format, which hands out good families before it reaches a bad one.
    if (!more) return more.error();
    if (!*more) return out;
    out.push_back(std::move(f));
  }
}

std::vector<MetricFamily> Families(const std::vector<std::string>& texts) {
  std::vector<MetricFamily> out;
  for (const std::string& t : texts) {
    MetricFamily f;
    // A bad expectation is reported without stopping, and the message is pushed either way, so
    // positions in the result still match positions in `texts`. The empty text parses to a message
    // with no field set.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(t, &f)) << t;
    out.push_back(std::move(f));
  }
  return out;
}

void ExpectFamilies(std::string_view body, Format format, const std::vector<std::string>& want) {
  base::Result<std::vector<MetricFamily>> got = DecodeAll(body, format);
  // A failed ASSERT returns from this helper before the missing value is read; the calling test
  // itself continues.
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<MetricFamily> expected = Families(want);
  // The sizes must agree before the loop, which indexes both vectors with one counter.
  ASSERT_EQ(got->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // A NaN sample value must come back as NaN.
    google::protobuf::util::DefaultFieldComparator comparator;
    // NaN differs from itself, so without this the 0.99 quantile of vask_latency would be reported
    // as a mismatch. Other doubles are still compared exactly.
    comparator.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer differ;
    // The differencer keeps a pointer to the comparator and does not own it, which is why the
    // comparator is declared first and so destroyed last.
    differ.set_field_comparator(&comparator);
    // Repeated fields are compared as ordered lists, so the order of labels, metrics, quantiles
    // and buckets is part of every expectation.
    EXPECT_TRUE(differ.Compare((*got)[i], expected[i])) << "got:\n"
                                                        << (*got)[i].DebugString() << "want:\n"
                                                        << expected[i].DebugString();
  }
}

// The first two cases show that letter case, quotes around a parameter value and the order of the
// parameters make no difference. The protobuf type counts only with both the right proto and the
// delimited encoding; with either one different the result is the text format.
TEST(FormatOfTest, ChoosesByContentType) {
  struct Case {
    std::string type;
    Format want;
  } cases[] = {
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       Format::kProtoDelimited},
      {"Application/Vnd.Google.Protobuf;encoding=\"delimited\";proto=io.prometheus.client."
       "MetricFamily",
       Format::kProtoDelimited},
      // Not delimited, or another message: not something the decoder can read as such.
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       Format::kText},
      {"application/vnd.google.protobuf; proto=other.Family; encoding=delimited", Format::kText},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", Format::kOpenMetrics},
      {"application/openmetrics-text; version=0.0.1", Format::kOpenMetrics},
      {"text/plain; version=0.0.4; charset=utf-8", Format::kText},
      {"text/html", Format::kText},
      {"", Format::kText},
      {";;=", Format::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatOf(c.type), c.want) << c.type;
}

// One body takes in the text format's sample kinds together, so it also checks that each sample
// finds its own family among several and that families come out in the order they first appear.
TEST(TextDecoderTest, DecodesEveryKindOfFamily) {
  // The raw string keeps backslashes as the decoder will see them: the two-character "\n" in the
  // HELP line is an escape for it to resolve. The first line is dropped because its keyword, "A",
  // is neither HELP nor TYPE, and the second vask_bolt_accepted line has a trailing comma with
  // blanks around it, which is accepted.
  const std::string body = R"(# A comment that says nothing.
# HELP vask_bolt_accepted Accepted connections, "quoted" \\ and \n escaped.
# TYPE vask_bolt_accepted counter
vask_bolt_accepted{connector="bolt",db="vask-7"} 17 1700000000999
vask_bolt_accepted{connector="http" , } 3
# TYPE vask_heap_used gauge
vask_heap_used -2.5e3
# TYPE vask_latency summary
vask_latency{kind="read",quantile="0.5"} 0.25
vask_latency{kind="read",quantile="0.99"} NaN
vask_latency_sum{kind="read"} 12.5
vask_latency_count{kind="read"} 40
# TYPE vask_rows histogram
vask_rows_bucket{le="1"} 2
vask_rows_bucket{le="+Inf"} 5
vask_rows_sum 9
vask_rows_count 5
vask_untyped_thing{label="a\"b\\c\nd"} +Inf

# TYPE vask_empty gauge
)";
  // The four vask_latency lines fold into one metric, because they have the same labels once
  // quantile is set aside; the four vask_rows lines do the same without le. vask_untyped_thing has
  // no TYPE line and comes out untyped, and vask_empty is a family although it has no samples.
  ExpectFamilies(body, Format::kText,
                 {R"pb(name: "vask_bolt_accepted"
                       help: "Accepted connections, \"quoted\" \\ and \n escaped."
                       type: COUNTER
                       metric {
                         label { name: "connector" value: "bolt" }
                         label { name: "db" value: "vask-7" }
                         counter { value: 17 }
                         timestamp_ms: 1700000000999
                       }
                       metric {
                         label { name: "connector" value: "http" }
                         counter { value: 3 }
                       })pb",
                  R"pb(name: "vask_heap_used"
                       type: GAUGE
                       metric { gauge { value: -2500 } })pb",
                  R"pb(name: "vask_latency"
                       type: SUMMARY
                       metric {
                         label { name: "kind" value: "read" }
                         summary {
                           quantile { quantile: 0.5 value: 0.25 }
                           quantile { quantile: 0.99 value: nan }
                           sample_sum: 12.5
                           sample_count: 40
                         }
                       })pb",
                  R"pb(name: "vask_rows"
                       type: HISTOGRAM
                       metric {
                         histogram {
                           bucket { upper_bound: 1 cumulative_count: 2 }
                           bucket { upper_bound: inf cumulative_count: 5 }
                           sample_sum: 9
                           sample_count: 5
                         }
                       })pb",
                  R"pb(name: "vask_untyped_thing"
                       type: UNTYPED
                       metric {
                         label { name: "label" value: "a\"b\\c\nd" }
                         untyped { value: inf }
                       })pb",
                  R"pb(name: "vask_empty" type: GAUGE)pb"});
}

// Each body breaks one rule, from a page that is not metrics at all to a label value that is not
// UTF-8. Only the failure is checked, not its message, so wording can change without touching this
// table.
TEST(TextDecoderTest, MalformedBodiesFail) {
  // Several entries differ from a valid body by a small detail. "1 1.5" fails because timestamps
  // here are whole milliseconds, "1 2 3" because nothing may follow the timestamp, and "vask_h 1"
  // because a histogram has no sample under its bare name.
  const char* bodies[] = {
      "<html><body>404 page not found</body></html>\n",
      "vask_x 1 2 3\n",
      "vask_x one\n",
      "vask_x{a=\"1\",a=\"2\"} 1\n",
      "vask_x{a=\"1\" 1\n",
      "vask_x{a=\"\\q\"} 1\n",
      "vask_x{1a=\"x\"} 1\n",
      "vask_x 1 1.5\n",
      "# TYPE vask_x gauge\n# TYPE vask_x gauge\n",
      "# HELP vask_x a\n# HELP vask_x b\n",
      "vask_x 1\n# TYPE vask_x gauge\n",
      "# TYPE vask_x flux\n",
      "# TYPE vask_s summary\nvask_s 1\n",  // a quantile sample without quantile
      "# TYPE vask_h histogram\nvask_h_bucket{le=\"x\"} 1\n",
      "# TYPE vask_h histogram\nvask_h 1\n",
      "vask_x{a=\"\xff\"} 1\n",
  };
  for (const char* body : bodies) {
    base::Result<std::vector<MetricFamily>> got = DecodeAll(body, Format::kText);
    EXPECT_FALSE(got) << body;
  }
}

// The text decoder scans the complete body on the first call, so the fault in the third line is
// reported before vask_a or vask_b is handed out.
TEST(TextDecoderTest, AnErrorAnywhereHandsOutNothing) {
  std::unique_ptr<Decoder> d = NewDecoder("vask_a 1\nvask_b 2\nvask_c x\n", Format::kText);
  MetricFamily f;
  base::Result<bool> first = d->Decode(f);
  // This tests that the result holds an error, which is different from a result holding false, the
  // sign of a normal end.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "line 3: invalid sample value \"x\"");
  // The second call must repeat the error; a plain end of body here would make a broken response
  // look like an empty one.
  EXPECT_FALSE(d->Decode(f));
}

// Here a sample such as vask_tx_total belongs to the family named vask_tx by its TYPE line, and
// timestamps are in seconds.
TEST(OpenMetricsDecoderTest, NamesFamiliesByTypeLineAndReadsSecondsTimestamps) {
  // The _created line and the exemplar after '#' are both valid input that leaves no trace in the
  // expected families. The exemplar's own timestamp must not be taken for the sample's, so the
  // "system" metric is expected without one.
  const std::string body = R"(# TYPE vask_tx counter
# UNIT vask_tx transactions
# HELP vask_tx Transactions.
vask_tx_total{db="vask-7"} 41.0 1700000123.999
vask_tx_created{db="vask-7"} 1.7e+09 1700000123.999
vask_tx_total{db="system"} 2 # {trace_id="vask-trace-1"} 1.0 1700000000.1
# TYPE vask_queue gaugehistogram
vask_queue_bucket{le="4"} 1
vask_queue_bucket{le="+Inf"} 3
vask_queue_gcount 3
vask_queue_gsum 7
# TYPE vask_build info
vask_build_info{version="vask-7.1"} 1
vask_loose 5 -0.0015
# EOF
)";
  // 1700000123.999 seconds becomes 1700000123999 ms. For vask_loose, -0.0015 seconds is -1.5 ms,
  // which rounds down to -2 and not towards zero. The info family has no type of its own in the
  // schema and is expected as untyped, under its name without _info.
  ExpectFamilies(body, Format::kOpenMetrics,
                 {R"pb(name: "vask_tx"
                       help: "Transactions."
                       unit: "transactions"
                       type: COUNTER
                       metric {
                         label { name: "db" value: "vask-7" }
                         counter { value: 41 }
                         timestamp_ms: 1700000123999
                       }
                       metric {
                         label { name: "db" value: "system" }
                         counter { value: 2 }
                       })pb",
                  R"pb(name: "vask_queue"
                       type: GAUGE_HISTOGRAM
                       metric {
                         histogram {
                           bucket { upper_bound: 4 cumulative_count: 1 }
                           bucket { upper_bound: inf cumulative_count: 3 }
                           sample_count: 3
                           sample_sum: 7
                         }
                       })pb",
                  R"pb(name: "vask_build"
                       type: UNTYPED
                       metric {
                         label { name: "version" value: "vask-7.1" }
                         untyped { value: 1 }
                       })pb",
                  R"pb(name: "vask_loose"
                       type: UNTYPED
                       metric {
                         untyped { value: 5 }
                         timestamp_ms: -2
                       })pb"});
}

// These rules are stricter than the text format's: the closing # EOF is required, and the lines of
// a family must stay together.
TEST(OpenMetricsDecoderTest, MalformedOrCutBodiesFail) {
  const char* bodies[] = {
      "",                                                   // no # EOF: cut short
      "# TYPE vask_tx counter\nvask_tx_total 1\n",          // cut short
      "vask_a 1\n# EOF\nvask_b 2\n",                        // text after the end
      "vask_a 1\nvask_b 2\nvask_a 3\n# EOF\n",              // a family in two places
      "# TYPE vask_tx counter\nvask_tx 1\n# EOF\n",         // a counter sample without _total
      "vask_a 1\n# TYPE vask_a gauge\n# EOF\n",             // metadata after samples
      "# TYPE vask_a histogram\nvask_a_bucket 1\n# EOF\n",  // a bucket without le
      "vask_a 1 soon\n# EOF\n",
  };
  for (const char* body : bodies) {
    EXPECT_FALSE(DecodeAll(body, Format::kOpenMetrics)) << body;
  }
}

// Writes each family as the delimited format has it: the size as a varint, lowest seven bits
// first, then the bytes of the message.
std::string Delimited(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    const std::string bytes = f.SerializeAsString();
    size_t n = bytes.size();
    // A do loop, so that an empty message still gets its one length byte, 0.
    do {
      // The high bit says that more length bytes follow. A size of 300 gives 0xAC (44 with the
      // high bit) and then 0x02, since 2 * 128 + 44 = 300.
      out.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      n >>= 7;
    } while (n > 0);
    out += bytes;
  }
  return out;
}

// The third family is empty, so its length is 0 and no bytes follow; it must still count as a
// family and not as the end of the body.
TEST(ProtobufDecoderTest, ReadsDelimitedFamiliesInOrder) {
  std::vector<MetricFamily> families = Families({R"pb(name: "vask_a"
                                                      metric { counter { value: 1 } })pb",
                                                 R"pb(name: "vask_b"
                                                      type: SUMMARY
                                                      help: "x"
                                                      metric { summary { sample_count: 2 } })pb",
                                                 ""});
  // With 300 bytes of help the message is longer than 127 bytes, the most that one length byte can
  // express.
  std::string big_help(300, 'h');  // a length of more than one varint byte
  families[1].set_help(big_help);
  ExpectFamilies(Delimited(families), Format::kProtoDelimited,
                 {R"pb(name: "vask_a"
                       metric { counter { value: 1 } })pb",
                  "name: \"vask_b\" type: SUMMARY help: \"" + big_help +
                      "\" metric { summary { sample_count: 2 } }",
                  ""});
  // A body of no bytes is a valid end here, unlike in OpenMetrics.
  ExpectFamilies("", Format::kProtoDelimited, {});
}

TEST(ProtobufDecoderTest, BadLengthsFail) {
  // This frame is 9 bytes: one length byte and an 8-byte message (tag, string length and the six
  // letters). Cutting its last byte leaves 7 of the announced 8.
  const std::string one = Delimited(Families({R"pb(name: "vask_a")pb"}));
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {one.substr(0, one.size() - 1), "metric family of 8 bytes, but only 7 bytes are left"},
      {"\x80", "truncated length of a metric family"},
      {std::string(11, '\xff'), "overlong length of a metric family"},
      // 16 MiB + 1, announced by a short body: refused before anything is reserved.
      {std::string("\x81\x80\x80\x08", 4),
       "metric family of 16777217 bytes exceeds the limit of "
       "16777216 bytes"},
      {std::string("\x02\xff\xff", 3), "malformed metric family"},
  };
  // The exact messages are compared because they tell which check stopped the decoder. The length
  // bytes 81 80 80 08 stand for 1 + 8 * 2^21 = 16777217, so that case must hit the size limit
  // before the check on the bytes left.
  for (const Case& c : cases) {
    base::Result<std::vector<MetricFamily>> got = DecodeAll(c.body, Format::kProtoDelimited);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// The cases pin the rounding direction: 1.9999 drops to 1999, while -1.0001 goes down to -1001.
// The exponent forms take the path through a double, and the twenty nines must be refused rather
// than wrap around.
TEST(NumbersTest, SecondsBecomeMillisecondsExactly) {
  struct Case {
    std::string token;
    std::optional<int64_t> want;
  } cases[] = {
      {"1700000123.999", 1700000123999},
      {"1.9999", 1999},
      {"1", 1000},
      {"-1.5", -1500},
      {"-1.0001", -1001},
      {".5", 500},
      {"1.5e3", 1500000},
      {"1e-3", 1},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"NaN", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSecondsAsMillis(c.token), c.want) << c.token;
}

// "1e999" is out of range but well formed, so it reads as infinity, while "0x10", "+-1" and "1 "
// are refused because part of the token is not a plain decimal. ToCount is checked at both ends of
// its range, where a bare cast from double would be undefined.
TEST(NumbersTest, FloatsAndCounts) {
  EXPECT_EQ(ParseFloat("-Inf"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("+1.5"), 1.5);
  EXPECT_EQ(ParseFloat("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(ParseFloat("0x10"));
  EXPECT_FALSE(ParseFloat("+-1"));
  EXPECT_FALSE(ParseFloat("1 "));
  EXPECT_EQ(ToCount(-1), 0u);
  EXPECT_EQ(ToCount(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(ToCount(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ToCount(7.9), 7u);
}

}  // namespace
}  // namespace agent::exposition
