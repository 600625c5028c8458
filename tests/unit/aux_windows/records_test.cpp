/*
 * Checks the helpers behind `open_aux_window` as plain functions, with no app or window running.
 * Arguments go through `parse_aux_window_options_arg` and props through `check_aux_window_props`,
 * where a refusal must match its whole error text. The payload builders are compared as exact JSON
 * strings. For placement the monitor becomes a logical area, the request becomes a point in it,
 * and that point is then clamped to the same area. The tests share just constants, so their order
 * does not matter.
 */
#include "aux_windows/placement.hpp"
#include "aux_windows/pool.hpp"
#include "aux_windows/records.hpp"

#include <gtest/gtest.h>
#include <regex>

namespace {

using namespace aux_windows;

// Put in front of a row's `error`, so that the table holds just the part that differs between
// refusals.
const std::string kPrefix = "invalid args `options` for command `open_aux_window`: ";

// One parse of the call's arguments. A row that expects options leaves `error` empty, since it is
// read just for refusals.
struct OptionsCase {
  const char* args;
  std::optional<AuxWindowOptions> expect; // nullopt: refused with `error`
  const char* error = "";
};

const LogicalSize k300x200{300, 200};

// The array form is positional: timeout, size, position, keep-open flag.
// `[5000,[300,200],{"AnchorLeft":null},false]` fills all four, and an unset optional still needs
// its `null`, so three elements are refused. The object form may leave both optionals out, and
// ignores an unknown key where the array refuses a fifth element. A timeout of 0 stays 0 and is
// not the same as unset. An anchor may be a bare string or a single key holding null, while the
// two relative positions need coordinates.
TEST(Options, ObjectAndArrayFormsAndTheirFaults) {
  const OptionsCase cases[] = {
      {R"({"options":{"size":{"width":300,"height":200},"position":"AnchorRight"}})",
       AuxWindowOptions{std::nullopt, k300x200, AnchorRight{}, std::nullopt}},
      {R"({"options":[null,[300,200],{"RelativeToScreen":[-10,5]},null]})",
       AuxWindowOptions{std::nullopt, k300x200, RelativeToScreen{{-10, 5}}, std::nullopt}},
      {R"({"options":{"size":[300,200],"position":{"RelativeToScreen":{"x":-10,"y":5}},
          "timeoutMs":null,"keepOpenOnLostFocus":null}})",
       AuxWindowOptions{std::nullopt, k300x200, RelativeToScreen{{-10, 5}}, std::nullopt}},
      {R"({"options":{"size":[300.5,200],"position":{"RelativeToWindow":[1.5,2]},"timeoutMs":0,
          "keepOpenOnLostFocus":true,"extra":"ignored"}})",
       AuxWindowOptions{0, {300.5, 200}, RelativeToWindow{{1.5, 2}}, true}},
      {R"({"options":[5000,[300,200],{"AnchorLeft":null},false]})",
       AuxWindowOptions{5000, k300x200, AnchorLeft{}, false}},
      {R"({"options":{"size":[300,200],"position":"AnchorRight","timeoutMs":-1}})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"options":{"size":[300,200],"position":"AnchorRight","timeoutMs":1.5}})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"options":{"size":[300,200],"position":"AnchorRight","keepOpenOnLostFocus":"true"}})",
       std::nullopt, R"(invalid type: string "true", expected a boolean)"},
      {R"({"options":{}})", std::nullopt, "missing field `size`"},
      {R"({"options":{"size":[300,200]}})", std::nullopt, "missing field `position`"},
      {R"({"options":{"size":{"width":300},"position":"AnchorLeft"}})", std::nullopt,
       "missing field `height`"},
      {R"({"options":{"size":[300],"position":"AnchorLeft"}})", std::nullopt,
       "invalid length 1, expected struct LogicalSize with 2 elements"},
      {R"({"options":{"size":["300",200],"position":"AnchorLeft"}})", std::nullopt,
       R"(invalid type: string "300", expected f64)"},
      {R"({"options":[null,[300,200],"AnchorLeft"]})", std::nullopt,
       "invalid length 3, expected struct AuxWindowOptions with 4 elements"},
      {R"({"options":[null,[300,200],"AnchorLeft",null,null]})", std::nullopt,
       "invalid length 5, expected struct AuxWindowOptions with 4 elements"},
      {R"({"options":"AnchorLeft"})", std::nullopt,
       R"(invalid type: string "AnchorLeft", expected struct AuxWindowOptions)"},
      {R"({"options":{"size":[300,200],"position":"RelativeToWindow"}})", std::nullopt,
       "invalid type: unit variant, expected the coordinates of RelativeToWindow"},
      {R"({"options":{"size":[300,200],"position":"Centre"}})", std::nullopt,
       "unknown variant `Centre`, expected one of `RelativeToScreen`, `RelativeToWindow`, "
       "`AnchorRight`, `AnchorLeft`"},
      {R"({"options":{"size":[300,200],"position":{"AnchorLeft":null,"AnchorRight":null}}})",
       std::nullopt, "invalid length 2, expected map with a single key"},
      {R"({"options":{"size":[300,200],"position":{}}})", std::nullopt,
       "invalid length 0, expected map with a single key"},
      {R"({"options":{"size":[300,200],"position":{"AnchorLeft":1}}})", std::nullopt,
       "invalid type: integer `1`, expected unit variant AnchorLeft"},
      {R"({"options":{"size":[300,200],"position":{"RelativeToScreen":{"x":1}}}})", std::nullopt,
       "missing field `y`"},
      {R"({"options":{"size":[300,200],"position":7}})", std::nullopt,
       "invalid type: integer `7`, expected enum AuxWindowPosition"},
      {R"({"variant":"example"})", std::nullopt,
       "command open_aux_window missing required key options"},
  };
  for (const auto& c : cases) {
    // `nlohmann::json::parse` throws on malformed text, so a typing slip in a row fails the test
    // as an exception and cannot pass for a refusal.
    auto r = parse_aux_window_options_arg(nlohmann::json::parse(c.args));
    if (c.expect) {
      // Must stop the test here, as the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << c.args << ": " << r.error();
      EXPECT_EQ(*r, *c.expect) << c.args;
    } else {
      ASSERT_FALSE(r.ok()) << c.args;
      // The whole message is compared, so rewording an error in the parser means changing its row
      // too.
      EXPECT_EQ(r.error(), kPrefix + c.error) << c.args;
    }
  }
  // `nullopt` stands for a call that came with a bytes payload and so has no JSON to look in. It
  // gets its own message, unlike JSON that lacks the `options` key, which is the table's last row.
  EXPECT_EQ(parse_aux_window_options_arg(std::nullopt).error(),
            kPrefix + "command open_aux_window expected a value for key options but the IPC call "
                      "used a bytes payload");
}

// The strings are compared byte for byte, so spacing and key order count as well as values. The
// input has `zoom` before `a` and the output has them sorted, inside `props` as at the top level.
TEST(Payloads, KeysInByteOrderAndTheReleaseFormHasNoId) {
  auto props = nlohmann::json::parse(R"({"zoom":1,"a":[true]})");
  EXPECT_EQ(opening_payload("aux_window_x", "aux-3", props, "example"),
            R"({"id":"aux_window_x","label":"aux-3","props":{"a":[true],"zoom":1},)"
            R"("variant":"example"})");
  // The release form still carries empty `props` and the variant `none`; just `id` is left out.
  EXPECT_EQ(release_payload("aux-3"), R"({"label":"aux-3","props":{},"variant":"none"})");
}

TEST(Ids, Version4UuidsAfterThePrefix) {
  // The fixed `4` is the UUID's version digit, and `[89ab]` holds the two variant bits, so random
  // digits in those places would fail to match.
  const std::regex form("aux_window_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                        "[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_window_id();
    // The prefix has 11 characters and a UUID in text has 36, which makes 47.
    EXPECT_EQ(id.size(), 47u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a repeated id would leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

// `caller` and `monitor` are in physical pixels, while `size` and `expect` are logical. Either
// half of `caller` may be absent, and `{}` means neither could be read. `scale` converts the
// caller's geometry and equals the monitor's own factor in each row.
struct PlaceCase {
  AuxWindowPosition position;
  CallerGeometry caller;
  double scale;
  shell::Monitor monitor;
  LogicalSize size;
  LogicalPoint expect;
};

// Takes physical pixels, origin included: a monitor at x 1920 with scale 1.5 starts at logical
// 1280.
shell::Monitor screen(int w, int h, double s, int x = 0, int y = 0) {
  return shell::Monitor{"m", {x, y}, {w, h}, s};
}

// Right of the caller, x is its left edge plus its width: 100 + 400 = 500. For these windows, 200
// high, y comes out 170 above the caller's top, so 300 gives 130, and 100 gives -70, which is held
// at 0. Passing the far edge leaves a gap of 50: 2100 + 300 is beyond 1920, so x becomes 1920 -
// 300 - 50 = 1570.
TEST(Placement, BesideTheCallerAndKeptOnItsMonitor) {
  using P = shell::PhysicalPosition;
  using S = shell::PhysicalSize;
  // `RelativeToScreen` counts from the monitor's own start: -10 on the monitor at -1920 asks for
  // -1930 and is held at -1920. An anchor needs both position and size of the caller, and without
  // the size it falls back to 0,0; `RelativeToWindow` needs just the position. In the oversized
  // row, 1920 - 2000 - 50 = -130 is kept and not pulled back to 0.
  const PlaceCase cases[] = {
      // The worked examples at scale 1.
      {AnchorRight{}, {P{100, 300}, S{400, 600}}, 1, screen(1920, 1080, 1), k300x200, {500, 130}},
      {AnchorLeft{}, {P{800, 300}, S{400, 600}}, 1, screen(1920, 1080, 1), k300x200, {400, 130}},
      {AnchorRight{}, {P{100, 100}, S{400, 600}}, 1, screen(1920, 1080, 1), k300x200, {500, 0}},
      {AnchorRight{}, {P{1700, 300}, S{400, 600}}, 1, screen(1920, 1080, 1), k300x200, {1570, 130}},
      {RelativeToScreen{{-10, 5}}, {}, 1, screen(1920, 1080, 1), k300x200, {0, 5}},
      {RelativeToWindow{{10, 20}},
       {P{100, 300}, std::nullopt},
       1,
       screen(1920, 1080, 1),
       k300x200,
       {110, 320}},
      // Caller geometry unreadable.
      {RelativeToWindow{{10, 20}}, {}, 1, screen(1920, 1080, 1), k300x200, {10, 20}},
      {AnchorLeft{}, {P{800, 300}, std::nullopt}, 1, screen(1920, 1080, 1), k300x200, {0, 0}},
      // The same logical layout at each scale factor.
      {AnchorRight{},
       {P{125, 375}, S{500, 750}},
       1.25,
       screen(2400, 1350, 1.25),
       k300x200,
       {500, 130}},
      {AnchorRight{},
       {P{150, 450}, S{600, 900}},
       1.5,
       screen(2880, 1620, 1.5),
       k300x200,
       {500, 130}},
      {AnchorLeft{},
       {P{1400, 525}, S{700, 1050}},
       1.75,
       screen(3360, 1890, 1.75),
       k300x200,
       {400, 130}},
      {AnchorLeft{}, {P{1600, 600}, S{800, 1200}}, 2, screen(3840, 2160, 2), k300x200, {400, 130}},
      // P is rounded (halves away from zero), W is not: 101/2 = 50.5 -> 51; 401/2 = 200.5.
      {AnchorRight{}, {P{101, 401}, S{401, 600}}, 2, screen(3840, 2160, 2), k300x200, {251.5, 31}},
      // Two monitors side by side, the second left of the primary at a negative origin.
      {AnchorRight{},
       {P{-1820, 300}, S{400, 600}},
       1,
       screen(1920, 1080, 1, -1920, 0),
       k300x200,
       {-1420, 130}},
      {AnchorLeft{},
       {P{-1900, 300}, S{400, 600}},
       1,
       screen(1920, 1080, 1, -1920, 0),
       k300x200,
       {-1920, 130}},
      {RelativeToScreen{{-10, 5}}, {}, 1, screen(1920, 1080, 1, -1920, 0), k300x200, {-1920, 5}},
      {AnchorRight{},
       {P{-300, 300}, S{400, 600}},
       1,
       screen(1920, 1080, 1, -1920, 0),
       k300x200,
       {-350, 130}},
      // ... and one right of it at 1.5, whose logical area starts at 1280.
      {AnchorRight{},
       {P{2700, 450}, S{600, 900}},
       1.5,
       screen(2880, 1620, 1.5, 1920, 0),
       k300x200,
       {2200, 130}},
      {AnchorRight{},
       {P{4500, 450}, S{600, 900}},
       1.5,
       screen(2880, 1620, 1.5, 1920, 0),
       k300x200,
       {2850, 130}},
      {RelativeToScreen{{-10, 5}}, {}, 1.5, screen(2880, 1620, 1.5, 1920, 0), k300x200, {1280, 5}},
      // Larger than the screen: ends up before its start, as it must not be moved twice.
      {RelativeToScreen{{10, 10}}, {}, 1, screen(1920, 1080, 1), {2000, 200}, {-130, 10}},
  };
  // Rows have no names, so a failure reports this index, counted from 0.
  int row = 0;
  for (const auto& c : cases) {
    auto area = logical_area(c.monitor);
    // The same `area` goes to both calls, so the request and its limits are in the same logical
    // coordinates.
    auto at = clamp_to_area(requested_point(c.position, c.caller, c.scale, area), c.size, area);
    EXPECT_EQ(at, c.expect) << "row " << row << ": got " << at.x << "," << at.y;
    ++row;
  }
}

// Halves go away from zero on both sides, and 50 at 1.25 is 62.5, hence 63. Values beyond `int`
// stop at its limits, where a plain cast would be undefined behaviour; the same goes for NaN,
// which becomes 0.
TEST(Placement, PhysicalConversionRoundsAndClamps) {
  EXPECT_EQ(to_physical(62.5, 1), 63);
  EXPECT_EQ(to_physical(-62.5, 1), -63);
  EXPECT_EQ(to_physical(50, 1.25), 63);
  EXPECT_EQ(to_physical(1e300, 2), std::numeric_limits<int>::max());
  EXPECT_EQ(to_physical(-1e300, 2), std::numeric_limits<int>::min());
  EXPECT_EQ(to_physical(std::nan(""), 1), 0);
  // A scale of 0 acts as 1; multiplying by it would give 0.
  EXPECT_EQ(to_physical(10, 0), 10);
}

} // namespace

namespace {

// Props go to every webview: past 64 KB of JSON they are refused with the argument error, their
// size measured as they would be sent (escapes count).
TEST(Props, RefusedPastWhatAPanelNeeds) {
  // The rows build their lengths from this constant, but the expected texts spell out 65536, so
  // changing the limit means editing them as well.
  const std::size_t most = kMaxAuxWindowPropsBytes;
  const std::string error = "invalid args `props` for command `open_aux_window`: props too large: ";
  struct Case {
    const char* name;
    Json props;
    std::string error; // empty: taken
  };
  // The sizes can be worked out by hand. Half the limit in quote characters is 32768, each escaped
  // to two bytes, plus the two enclosing quotes: 65538. The object adds 11 bytes around its
  // string, for `{"blob":"` and `"}`. The 40000 digits need 39999 commas and two brackets: 80001.
  const std::vector<Case> cases = {
      {"none", nullptr, ""},
      {"a panel's settings", Json{{"theme", "dark"}, {"items", Json::array({1, 2, 3})}}, ""},
      // A string of n characters is n + 2 bytes with its quotes.
      {"at the limit", Json(std::string(most - 2, 'x')), ""},
      {"a byte past", Json(std::string(most - 1, 'x')),
       error + std::to_string(most + 1) + " bytes as JSON (at most 65536)"},
      {"escapes count", Json(std::string(most / 2, '"')),
       error + std::to_string(most + 2) + " bytes as JSON (at most 65536)"},
      {"1 MB in an object", Json{{"blob", std::string(1 << 20, 'y')}},
       error + std::to_string((1 << 20) + 11) + " bytes as JSON (at most 65536)"},
      {"many small values", Json(std::vector<int>(40000, 7)),
       error + std::to_string(80001) + " bytes as JSON (at most 65536)"},
  };
  for (const auto& c : cases) {
    auto status = check_aux_window_props(c.props);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
    } else {
      // Stops before `error()` is read from a status that holds none.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), c.error) << c.name;
    }
  }
}

} // namespace
