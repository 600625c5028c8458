/*
 * Checks how JSON text is parsed, how numbers and struct fields are read from the parsed value,
 * and how a command's arguments are fetched by key. Tables pair an input with the error it must
 * give, and most errors are compared whole, so the wording is part of what is pinned: a reworded
 * message needs its rows changed too. Refusals come back as results whose error() holds the text,
 * except from parse_visiting, which throws. The tests share no state and can run in any order.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <optional>

namespace {

using core::json::Json;

struct ParseCase {
  const char* text;
  const char* error; // nullptr: accepted
};

TEST(StrictParse, RefusesAMemberGivenTwiceAtAnyDepth) {
  const ParseCase cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":{"x":1,"x":1}})", "duplicate field `x`"},
      // The same key in sibling objects is no duplicate.
      {R"([{"x":1},{"x":2}])", nullptr},
      {R"({"a":{"x":1},"b":{"x":1}})", nullptr},
      {R"({"a":[{"k":1,"k":2}]})", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto r = core::json::parse_strict(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error());
    } else {
      // ASSERT ends the test here if the text was accepted, so error() below is read only from a
      // refused result.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(StrictParse, SyntaxErrorsAreDescribed) {
  // In turn: no value at all, a bare word, an object left open, and a member without its value.
  for (const char* text : {"", "hello", "{", R"({"a":})"}) {
    auto r = core::json::parse_strict(text);
    ASSERT_FALSE(r.ok()) << text;
    // Only this phrase is pinned, so the rest of the message may change freely.
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

// The parser reads a NUL as the end of the text: "{}\0..." would pass for "{}".
TEST(StrictParse, RefusesATextHoldingANul) {
  // The lengths are needed because a std::string made from a plain literal stops at its first NUL.
  // The first text is 2 bytes, the NUL and 7 more, hence 10; the NULs sit at offsets 2, 1 and 0.
  const std::string cases[] = {std::string("{}\0{\"a\":1}", 10), std::string("1\0[[", 4),
                               std::string("\0", 1)};
  for (const auto& text : cases) {
    // The sizes 10, 4 and 1 differ, so they name the failing case without printing a text that
    // holds a NUL.
    SCOPED_TRACE(text.size());
    const std::string fault =
        "a NUL byte at offset " + std::to_string(text.find('\0')) + ", which no JSON text holds";
    auto strict = core::json::parse_strict(text);
    ASSERT_FALSE(strict.ok());
    // parse_strict may put words around the fault, so it is searched for here, while refuse_nul
    // below must give exactly this text.
    EXPECT_NE(strict.error().find(fault), std::string::npos) << strict.error();
    auto refused = core::json::refuse_nul(text);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), fault);
  }
  // In the raw string the escape stays six ordinary characters, so the text has no zero byte for
  // refuse_nul to find.
  EXPECT_TRUE(core::json::refuse_nul(R"({"a":"\u0000"})").ok()); // an escaped NUL is text
}

TEST(StrictParse, RefusesNestingPastTheLimitBeforeBuildingIt) {
  // Opens and closes the given number of arrays: nested(2) is "[[]]".
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The limit itself is still accepted; the loop below starts one level past it.
  EXPECT_TRUE(core::json::parse_strict(nested(core::json::kMaxDepth)).ok());
  // A million levels would take the stack with it when the value is freed or written out.
  for (int levels : {core::json::kMaxDepth + 1, 1000000}) {
    auto r = core::json::parse_strict(nested(levels));
    ASSERT_FALSE(r.ok()) << levels;
    // The number is spelled out here, so a limit other than 64 needs this text changed as well.
    EXPECT_NE(r.error().find("nested more than 64 levels deep"), std::string::npos) << r.error();
  }
  // Objects count as levels like arrays do: two objects and one array make exactly the 3 allowed,
  // and the extra array in the second text makes 4.
  auto objects = core::json::parse_visiting(R"({"a":{"b":[1]}})", nullptr, 3);
  EXPECT_EQ(objects["a"]["b"][0], 1);
  EXPECT_THROW(core::json::parse_visiting(R"({"a":{"b":[[1]]}})", nullptr, 3), Json::exception);
}

struct NumberCase {
  Json value;
  std::string u32; // the error, or "" when accepted
  std::string i32;
};

// The rows sit on both sides of each bound: 4294967295 fits u32 and 4294967296 does not, and
// likewise at both ends of i32. There is no conversion between types: 1.0 is refused though it is
// whole, and so is the string "5".
TEST(Numbers, IntegralAndInRangeOnly) {
  const NumberCase cases[] = {
      {Json(0), "", ""},
      {Json(4294967295u), "", "invalid value: integer `4294967295`, expected i32"},
      {Json(4294967296u), "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected i32"},
      {Json(-1), "invalid value: integer `-1`, expected u32", ""},
      {Json(-2147483648LL), "invalid value: integer `-2147483648`, expected u32", ""},
      {Json(-2147483649LL), "invalid value: integer `-2147483649`, expected u32",
       "invalid value: integer `-2147483649`, expected i32"},
      {Json(2147483647), "", ""},
      {Json(2147483648LL), "", "invalid value: integer `2147483648`, expected i32"},
      {Json(1.0), "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected i32"},
      {Json("5"), R"(invalid type: string "5", expected u32)",
       R"(invalid type: string "5", expected i32)"},
      {Json(nullptr), "invalid type: null, expected u32", "invalid type: null, expected i32"},
  };
  for (const auto& c : cases) {
    auto u = core::json::read_u32(c.value);
    auto i = core::json::read_i32(c.value);
    EXPECT_EQ(u.ok() ? "" : u.error(), c.u32) << c.value.dump();
    EXPECT_EQ(i.ok() ? "" : i.error(), c.i32) << c.value.dump();
    if (u.ok()) {
      // The expected number is fetched at 64 bits, so a value that wrapped on its way to 32 bits
      // would not match it.
      EXPECT_EQ(*u, c.value.get<std::uint64_t>());
    }
    if (i.ok()) {
      EXPECT_EQ(*i, c.value.get<std::int64_t>());
    }
  }
}

TEST(FieldReader, ObjectOrArrayOfExactLength) {
  // The third member shows that the length 2 is not enforced on objects; it binds arrays only, as
  // the refusals below show.
  auto obj = Json::parse(R"({"a":1,"b":2,"other":3})");
  auto r = core::json::FieldReader::open(obj, "Pair", 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->get(1, "b"), 2);
  // Position 0 does not help here: in an object the name decides, and this one is absent.
  EXPECT_EQ(r->require(0, "missing").error(), "missing field `missing`");

  auto arr = Json::parse("[1,2]");
  auto a = core::json::FieldReader::open(arr, "Pair", 2);
  ASSERT_TRUE(a.ok());
  // The same call as for the object, but an array has no names, so position 1 finds the 2.
  EXPECT_EQ(*a->get(1, "b"), 2);

  EXPECT_EQ(core::json::FieldReader::open(Json::parse("[1]"), "Pair", 2).error(),
            "invalid length 1, expected struct Pair with 2 elements");
  EXPECT_EQ(core::json::FieldReader::open(Json::parse("[1,2,3]"), "Pair", 2).error(),
            "invalid length 3, expected struct Pair with 2 elements");
  // A value that is neither object nor array is refused for its type, so the message says nothing
  // of a length.
  EXPECT_EQ(core::json::FieldReader::open(Json("x"), "Pair", 2).error(),
            R"(invalid type: string "x", expected struct Pair)");
}

// The texts the page receives: one reader words them for every command.
TEST(CommandArgs, RefusalsAreTheArgumentErrorsThePageSees) {
  // The table holds only what follows this prefix. A missing key therefore names the command
  // twice: "invalid args `k` for command `c`: command c missing required key k".
  const std::string prefix = "invalid args `k` for command `c`: ";
  // A braced pair that starts with a string becomes an object, so Json{{"k", "v"}} is {"k":"v"};
  // the array rows have to ask for Json::array.
  struct Case {
    std::optional<Json> payload; // nullopt: a byte payload
    bool optional;               // read as an optional member, else as required text
    const char* error;           // nullptr: accepted
  } cases[] = {
      {Json{{"k", "v"}}, false, nullptr},
      {std::nullopt, false,
       "command c expected a value for key k but the IPC call used a bytes payload"},
      {std::nullopt, true,
       "command c expected a value for key k but the IPC call used a bytes payload"},
      {Json::object(), false, "command c missing required key k"},
      // A payload that is not an object has no keys.
      {Json::array({"v"}), false, "command c missing required key k"},
      {Json(nullptr), false, "command c missing required key k"},
      {Json{{"K", "v"}}, false, "command c missing required key k"},
      // Present but null is a value for a required key, and absent for an optional one.
      {Json{{"k", nullptr}}, false, "invalid type: null, expected a string"},
      {Json{{"k", nullptr}}, true, nullptr},
      {Json::array(), true, nullptr},
      {Json{{"k", 5}}, false, "invalid type: integer `5`, expected a string"},
      // Fractions are named in their shortest form, not as JSON writes them ("1.0").
      {Json{{"k", 1.0}}, false, "invalid type: floating point `1`, expected a string"},
      {Json{{"k", 1e15}}, false,
       "invalid type: floating point `1000000000000000`, expected a string"},
  };
  for (const auto& c : cases) {
    core::json::CommandArgs args("c", c.payload);
    const std::string shown = c.payload ? c.payload->dump() : "bytes";
    if (c.optional) {
      auto r = args.optional("k");
      if (!c.error) {
        ASSERT_TRUE(r.ok()) << shown;
        // Both accepted rows, a null member and an absent one, give null, so a caller cannot tell
        // them apart by the value.
        EXPECT_EQ(r.value(), nullptr) << shown;
      } else {
        ASSERT_FALSE(r.ok()) << shown;
        EXPECT_EQ(r.error(), prefix + c.error) << shown;
      }
      continue;
    }
    auto r = args.text("k");
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << shown;
    } else {
      ASSERT_FALSE(r.ok()) << shown;
      EXPECT_EQ(r.error(), prefix + c.error) << shown;
    }
  }
}

TEST(CommandArgs, SinglePrecisionSaturatesAndRecordsKeepTheirOwnFaults) {
  const std::optional<Json> payload =
      Json{{"big", 1e300}, {"small", -1e300}, {"n", 3}, {"r", "x"}, {"long", std::string(65, 'x')}};
  core::json::CommandArgs args("c", payload);
  // 1e300 is far beyond the largest float, about 3.4e38; it becomes infinity with its sign kept
  // instead of being refused.
  EXPECT_EQ(args.f32("big").value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(args.f32("small").value(), -std::numeric_limits<float>::infinity());
  // An integer is accepted where a float is asked for, unlike the string in the next check.
  EXPECT_EQ(args.f32("n").value(), 3.0f);
  EXPECT_EQ(args.f32("r").error(),
            R"(invalid args `r` for command `c`: invalid type: string "x", expected f32)");
  // A long text is not echoed back.
  EXPECT_EQ(args.f32("long").error(),
            "invalid args `long` for command `c`: invalid type: string, expected f32");
  // A record's own fault (written by the record's reader, fractions as JSON writes them) becomes
  // the reason of its argument error.
  auto record = args.record("big", [](const Json& v) { return core::json::read_u64(v); });
  EXPECT_EQ(record.error(),
            "invalid args `big` for command `c`: invalid type: floating point `1e+300`, "
            "expected u64");
  // With the key absent, the reason is the missing key and not a type fault from read_bool.
  EXPECT_EQ(args.record("none", core::json::read_bool).error(),
            "invalid args `none` for command `c`: command c missing required key none");
}

} // namespace
