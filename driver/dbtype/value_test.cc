/*
 * Checks the spatial, duration and invalid value texts, then Value itself: default forms, kinds
 * and access, copy and move, deep nesting and size. Table cases pair a value with its exact
 * expected text. The nesting test runs its whole body on a thread with a small stack, so that a
 * walk using one call frame per level would overflow it.
 */
#include "driver/dbtype/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/dbtype/small_stack_testing.h"

namespace zarvo::dbtype {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Spatial, TextForms) {
  struct Case {
    // Held as a Value, so the text also passes through the branch of Value::String that formats
    // kinds without nested values.
    Value point;
    std::string text;
  };
  const Case cases[] = {
      {Point2D{.X = 1.5, .Y = 2, .SpatialRefId = 7203},
       "Point{SpatialRefId=7203, X=1.500000, Y=2.000000}"},
      {Point2D{.X = -0.0000004, .Y = 1e20, .SpatialRefId = 4326},
       "Point{SpatialRefId=4326, X=-0.000000, Y=100000000000000000000.000000}"},
      {Point2D{.X = kNaN, .Y = -kInf, .SpatialRefId = 0}, "Point{SpatialRefId=0, X=NaN, Y=-Inf}"},
      {Point3D{.X = kInf, .Y = 0.1234567, .Z = -3, .SpatialRefId = 4294967295u},
       "Point{SpatialRefId=4294967295, X=+Inf, Y=0.123457, Z=-3.000000}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.point.String(), c.text);
}

TEST(Duration, TextFormsBorrowASecondForNegativeFractions) {
  struct Case {
    Duration d;
    std::string text;
  };
  // The fields are months, days, seconds and nanoseconds. With negative seconds the positive nanos
  // pull toward zero: -2 s plus 300 ns is -1.9999997 s, printed as -1.999999700. For -1 s plus
  // half a second the whole part is zero, and the minus sign must still appear.
  const Case cases[] = {
      {{0, 0, 0, 0}, "P0M0DT0S"},
      {{0, 0, 3, 0}, "P0M0DT3S"},
      {{1, 2, 3, 0}, "P1M2DT3S"},
      {{-14, -3, -3, 0}, "P-14M-3DT-3S"},
      {{0, 0, 1, 5}, "P0M0DT1.000000005S"},
      {{0, 0, 0, 500'000'000}, "P0M0DT0.500000000S"},
      {{0, 0, -1, 500'000'000}, "P0M0DT-0.500000000S"},
      {{0, 0, -2, 300}, "P0M0DT-1.999999700S"},
      {{0, 0, -1, 0}, "P0M0DT-1S"},
      {{0, 0, 2, -5}, "P0M0DT2.-00000005S"},  // a negative fraction is kept as stored
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.String(), c.text) << c.text;
}

TEST(Duration, EqualComparesAllFourFields) {
  const Duration a{0, 0, 60, 0};
  EXPECT_TRUE(a.Equal(Duration{0, 0, 60, 0}));
  // 60,000,000,000 ns last as long as 60 s, yet the two are unequal because fields are compared
  // without being normalized.
  EXPECT_FALSE(a.Equal(Duration{0, 0, 0, 60'000'000'000}));
  EXPECT_FALSE(a.Equal(Duration{0, 2, 60, 0}));
}

TEST(InvalidValue, QuotesMessageAndError) {
  // The error text holds quotes and a line break, which must come out escaped; the expected text
  // is a raw literal, so its backslashes are real characters.
  const InvalidValue v{"dateTimeNamedZone", base::New("unknown time zone \"Mars/Base\"\n")};
  EXPECT_EQ(v.String(),
            R"({"message": "dateTimeNamedZone", "error": "unknown time zone \"Mars/Base\"\n"})");
  EXPECT_EQ((InvalidValue{"m", nullptr}).String(), R"({"message": "m", "error": "<nil>"})");
}

TEST(Value, DefaultFormsOfEveryKind) {
  Node node{.Id = 1, .ElementId = "4:a:1", .Labels = {"A", "B"}, .Props = {{"k", "v"}}};
  Relationship rel{.Id = 7,
                   .ElementId = "e7",
                   .StartId = 1,
                   .StartElementId = "e1",
                   .EndId = 2,
                   .EndElementId = "e2",
                   .Type = "KNOWS",
                   .Props = {}};
  struct Case {
    Value v;
    std::string text;
  };
  // Worth noting: 1e6 switches to exponent form while 100000 does not, the map is given as b, a
  // and prints as a, b, bytes print as numbers, and a path lists its nodes before its
  // relationships.
  const Case cases[] = {
      {Value(), "<nil>"},
      {true, "true"},
      {-42, "-42"},
      {1.5, "1.5"},
      {1e6, "1e+06"},
      {100000.0, "100000"},
      {kNaN, "NaN"},
      {"text", "text"},
      {Bytes{1, 255}, "[1 255]"},
      {List{1, "a", List{true, nullptr}}, "[1 a [true <nil>]]"},
      {Map{{"b", List{}}, {"a", 1}}, "map[a:1 b:[]]"},
      {node, "{1 4:a:1 [A B] map[k:v]}"},
      {rel, "{7 e7 1 e1 2 e2 KNOWS map[]}"},
      {Path{{node}, {rel}}, "{[{1 4:a:1 [A B] map[k:v]}] [{7 e7 1 e1 2 e2 KNOWS map[]}]}"},
      {Duration{0, 1, 0, 0}, "P0M1DT0S"},
      {Point2D{.X = 1, .Y = 2, .SpatialRefId = 7203},
       "Point{SpatialRefId=7203, X=1.000000, Y=2.000000}"},
      {InvalidValue{"x", nullptr}, R"({"message": "x", "error": "<nil>"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.String(), c.text);
}

TEST(Value, KindsAndAccess) {
  Node three;
  three.Id = 3;
  Value v = three;
  EXPECT_EQ(v.kind(), Kind::kNode);
  ASSERT_NE(v.As<Node>(), nullptr);
  EXPECT_EQ(v.As<Node>()->GetId(), 3);
  EXPECT_EQ(v.As<Relationship>(), nullptr);
  // Asking for another kind gives nullptr; the node's integer Id does not make the value an
  // integer.
  EXPECT_EQ(v.As<int64_t>(), nullptr);

  EXPECT_EQ(Value(int8_t{-1}).kind(), Kind::kInt);
  EXPECT_EQ(Value(uint32_t{4'000'000'000u}).As<int64_t>() != nullptr, true);
  // 4,000,000,000 exceeds a signed 32-bit integer and would turn negative if it were narrowed on
  // the way to int64_t.
  EXPECT_EQ(*Value(uint32_t{4'000'000'000u}).As<int64_t>(), 4'000'000'000);
  EXPECT_EQ(Value(1.5f).kind(), Kind::kFloat);
  // Without the const char* constructor, a literal would convert to bool, since the built-in
  // pointer conversion ranks above one through a string class.
  EXPECT_EQ(Value("x").kind(), Kind::kString);  // not a bool
  EXPECT_EQ(Value(ZonedTime()).kind(), Kind::kDateTime);
  EXPECT_EQ(Value(LocalDateTime()).kind(), Kind::kLocalDateTime);
  EXPECT_EQ(Value(InvalidValue{}).kind(), Kind::kInvalid);

  // Visit hands the boxed kinds over as their own types.
  const int64_t id = v.Visit([](const auto& alt) -> int64_t {
    // The lambda is compiled for each alternative, so the access to Id has to sit behind if
    // constexpr; the fixed int64_t return type gives all branches the same result type.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(alt)>, Node>) return alt.Id;
    return -1;
  });
  EXPECT_EQ(id, 3);
}

TEST(Value, CopiesDeeplyAndLeavesMovedFromNull) {
  Node node;
  node.Props = {{"k", List{1, 2}}};
  Value original = List{node, Map{{"a", "b"}}};
  Value copy = original;
  // Changes a property inside a node inside the copied list, so a copy that shared storage at
  // either level would show up in the original.
  copy.AsMutable<List>()->at(0).AsMutable<Node>()->Props["k"] = "changed";
  EXPECT_EQ(original.As<List>()->at(0).As<Node>()->Props.at("k"), (List{1, 2}));
  EXPECT_NE(copy, original);

  Value moved = std::move(copy);
  EXPECT_TRUE(copy.IsNull());  // NOLINT(bugprone-use-after-move): the promised state
  EXPECT_EQ(moved.As<List>()->size(), 2u);
  Value again = original;
  EXPECT_EQ(again, original);
  // NaN differs even from itself, so a Value holding one is unequal to its own copy.
  EXPECT_NE(Value(kNaN), Value(kNaN));
}

// A value as deep as the decoder lets through (1000 levels, lists, maps and node properties in
// turn) is copied, compared, formatted and destroyed on a 256 KiB stack.
TEST(Value, DeeplyNestedValuesAreWalkedWithinASmallStack) {
  constexpr int kLevels = 1000;
  bool done = false;
  const auto build = [](Value innermost) {
    Value deep = std::move(innermost);
    // Starting at 1 adds 999 layers around the innermost value, 1000 levels in all. The last, i =
    // 999, is a list, holding node 998, which holds map 997.
    for (int i = 1; i < kLevels; ++i) {
      // Moved in level by level: a braced list would copy the whole value each time.
      switch (i % 3) {
        case 0: {
          List l;
          l.push_back(std::move(deep));
          // The number follows the nested value, so a walk has to come back to each list after
          // finishing the deep part.
          l.push_back(i);
          deep = std::move(l);
          break;
        }
        case 1: {
          Map m;
          m.emplace("k", std::move(deep));
          deep = std::move(m);
          break;
        }
        default: {
          Node n;
          n.Id = i;
          n.Props.emplace("p", std::move(deep));
          deep = std::move(n);
        }
      }
    }
    return deep;
  };
  // 256 KiB spread over 1000 levels leaves about 262 bytes a level, too little for ordinary
  // recursion. The values are created inside the lambda so that their destructors run on the small
  // stack too.
  ASSERT_TRUE(testing::RunOnSmallStack(256 << 10, [&] {
    const Value deep = build(List{});
    Value copy = deep;
    EXPECT_EQ(copy, deep);
    // Equality has to descend through all levels to find the difference, and the temporary is then
    // destroyed on this stack as well.
    EXPECT_NE(build(List{1}), deep);  // differs at the bottom only
    const std::string text = deep.String();
    // Two spaces follow 998 because the node's ElementId is empty, and the empty label list prints
    // as "[]".
    EXPECT_EQ(text.substr(0, 28), "[{998  [] map[p:map[k:[{995 ");
    // From the inside out, the brackets close list 996, map 997 and the properties of node 998;
    // then come that node's brace and the outermost list's own number.
    EXPECT_EQ(text.substr(text.size() - 9), "]]]} 999]");
    EXPECT_EQ(copy.String(), text);
    done = true;
  }));
  // Shows that the body ran to its end; reading the flag here is in order because RunOnSmallStack
  // joins the thread before it returns.
  EXPECT_TRUE(done);
}

// A new alternative larger than 64 bytes fails this check unless it is boxed as the graph kinds
// are.
TEST(Value, StaysSmall) {
  // Lists of scalars are the common case; the large kinds sit behind a pointer.
  EXPECT_LE(sizeof(Value), 64u);
}

}  // namespace
}  // namespace zarvo::dbtype
