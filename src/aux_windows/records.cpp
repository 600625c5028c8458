/*
 * Turns the `options` argument of a command into a typed record and builds the JSON texts that
 * tell a page what to show. Parsing runs from the outside in: the entry point checks the payload,
 * read_options finds the fields, and small readers convert size, point and position.
 * ORU_TRY_ASSIGN hands the first error up unchanged, and the entry point puts the argument prefix
 * on it. The functions keep no state between calls; the size check on props is a separate call,
 * not part of building the payload.
 */
#include "aux_windows/records.hpp"

#include "core/json_reader.hpp"

#include <fmt/format.h>

namespace aux_windows {

namespace {

// Added in parse_aux_window_options_arg alone, so the readers below return the bare reason; adding
// it there too would show it twice.
constexpr const char* kArgumentError = "invalid args `options` for command `open_aux_window`: ";

// Takes {"width": 800, "height": 600} or [800, 600]; the numbers given to require() are the places
// in the array form and must keep that order. Both fields are looked up before either is
// converted, so a missing height is reported ahead of a width of the wrong type.
core::Result<LogicalSize> read_size(const Json& v) {
  ORU_TRY_ASSIGN(auto fields, core::json::FieldReader::open(v, "LogicalSize", 2));
  ORU_TRY_ASSIGN(auto w, fields.require(0, "width"));
  ORU_TRY_ASSIGN(auto h, fields.require(1, "height"));
  ORU_TRY_ASSIGN(double width, core::json::read_f64(*w));
  ORU_TRY_ASSIGN(double height, core::json::read_f64(*h));
  return LogicalSize{width, height};
}

core::Result<LogicalPoint> read_point(const Json& v) {
  ORU_TRY_ASSIGN(auto fields, core::json::FieldReader::open(v, "LogicalPosition", 2));
  ORU_TRY_ASSIGN(auto xv, fields.require(0, "x"));
  ORU_TRY_ASSIGN(auto yv, fields.require(1, "y"));
  ORU_TRY_ASSIGN(double x, core::json::read_f64(*xv));
  ORU_TRY_ASSIGN(double y, core::json::read_f64(*yv));
  return LogicalPoint{x, y};
}

core::Error unknown_position(std::string_view name) {
  return core::json::unknown_variant(
      name, {"RelativeToScreen", "RelativeToWindow", "AnchorRight", "AnchorLeft"});
}

// Externally tagged: "AnchorRight", {"AnchorLeft": null}, {"RelativeToScreen": {x, y}}.
core::Result<AuxWindowPosition> read_position(const Json& v) {
  if (v.is_string()) {
    auto name = v.get<std::string>();
    if (name == "AnchorRight") return AuxWindowPosition{AnchorRight{}};
    if (name == "AnchorLeft") return AuxWindowPosition{AnchorLeft{}};
    // These names are known but need coordinates, which a bare string cannot carry, so they get
    // their own error instead of "unknown variant".
    if (name == "RelativeToScreen" || name == "RelativeToWindow")
      return core::err(
          fmt::format("invalid type: unit variant, expected the coordinates of {}", name));
    return unknown_position(name);
  }
  if (!v.is_object()) return core::json::invalid_type(v, "enum AuxWindowPosition");
  // The single key is the variant's name, and begin() below needs it to exist: {} stops here with
  // length 0, and two names at once with length 2.
  if (v.size() != 1) return core::json::invalid_length(v.size(), "map with a single key");
  const std::string& name = v.begin().key();
  const Json& value = v.begin().value();
  if (name == "AnchorRight" || name == "AnchorLeft") {
    // {"AnchorRight": null} is accepted, while {"AnchorRight": {}} fails with "invalid type: map,
    // expected unit variant AnchorRight".
    if (!value.is_null())
      return core::json::invalid_type(value, fmt::format("unit variant {}", name));
    if (name == "AnchorRight") return AuxWindowPosition{AnchorRight{}};
    return AuxWindowPosition{AnchorLeft{}};
  }
  if (name == "RelativeToScreen") {
    ORU_TRY_ASSIGN(auto p, read_point(value));
    return AuxWindowPosition{RelativeToScreen{p}};
  }
  if (name == "RelativeToWindow") {
    ORU_TRY_ASSIGN(auto p, read_point(value));
    return AuxWindowPosition{RelativeToWindow{p}};
  }
  return unknown_position(name);
}

core::Result<AuxWindowOptions> read_options(const Json& v) {
  ORU_TRY_ASSIGN(auto fields, core::json::FieldReader::open(v, "AuxWindowOptions", 4));
  AuxWindowOptions out;
  // An absent key and an explicit null both leave the field empty. The array form must have all
  // four places, so there null is the way to omit it.
  if (const Json* t = fields.get(0, "timeoutMs"); t && !t->is_null()) {
    ORU_TRY_ASSIGN(out.timeout_ms, core::json::read_u64(*t));
  }
  ORU_TRY_ASSIGN(auto size, fields.require(1, "size"));
  ORU_TRY_ASSIGN(auto position, fields.require(2, "position"));
  ORU_TRY_ASSIGN(out.size, read_size(*size));
  ORU_TRY_ASSIGN(out.position, read_position(*position));
  if (const Json* k = fields.get(3, "keepOpenOnLostFocus"); k && !k->is_null()) {
    ORU_TRY_ASSIGN(out.keep_open_on_lost_focus, core::json::read_bool(*k));
  }
  return out;
}

std::string number(double v) {
  // Always with a fraction, as a float reads in a debug line.
  std::string s = fmt::format("{}", v);
  // An "n" means "inf" or "nan" and an "e" an exponent, none of which can take a ".0": 800 becomes
  // "800.0", while 0.5 and 1e+20 stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string optional_text(const auto& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}

} // namespace

core::Result<AuxWindowOptions> parse_aux_window_options_arg(const std::optional<Json>& args) {
  if (!args)
    return core::err(std::string(kArgumentError) +
                     "command open_aux_window expected a value for key options but the IPC call "
                     "used a bytes payload");
  // at() below throws when the key is absent, so this check has to come first. A payload that is
  // not an object is reported as a missing key as well.
  if (!args->is_object() || !args->contains("options"))
    return core::err(std::string(kArgumentError) +
                     "command open_aux_window missing required key options");
  auto options = read_options(args->at("options"));
  if (!options) return core::err(std::string(kArgumentError) + options.error());
  return options;
}

core::Status check_aux_window_props(const Json& props) {
  // Measures the same text that opening_payload puts in for the props. Exactly 65536 bytes pass,
  // 65537 do not.
  const std::size_t bytes = shell::json_text(props).size();
  if (bytes <= kMaxAuxWindowPropsBytes) return {};
  return core::err(
      fmt::format("invalid args `props` for command `open_aux_window`: props too large: "
                  "{} bytes as JSON (at most {})",
                  bytes, kMaxAuxWindowPropsBytes));
}

std::string opening_payload(const std::string& id, const std::string& label, const Json& props,
                            const std::string& variant) {
  // Doubled braces are fmt's way to write one literal brace; the values are JSON texts already, so
  // they get no quotes here.
  return fmt::format(R"({{"id":{},"label":{},"props":{},"variant":{}}})", shell::json_text(id),
                     shell::json_text(label), shell::json_text(props), shell::json_text(variant));
}

std::string release_payload(const std::string& label) {
  return fmt::format(R"({{"label":{},"props":{{}},"variant":"none"}})", shell::json_text(label));
}

std::string debug_text(const AuxWindowOptions& o) {
  std::string position = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // The last branch takes whatever is left, so a new alternative of the variant needs a
        // branch before it or it would print as AnchorLeft.
        if constexpr (std::is_same_v<P, RelativeToScreen>)
          return fmt::format("RelativeToScreen({}, {})", number(p.point.x), number(p.point.y));
        else if constexpr (std::is_same_v<P, RelativeToWindow>)
          return fmt::format("RelativeToWindow({}, {})", number(p.offset.x), number(p.offset.y));
        else if constexpr (std::is_same_v<P, AnchorRight>)
          return "AnchorRight";
        else
          return "AnchorLeft";
      },
      o.position);
  return fmt::format("AuxWindowOptions {{ timeout_ms: {}, size: LogicalSize {{ width: {}, "
                     "height: {} }}, position: {}, keep_open_on_lost_focus: {} }}",
                     optional_text(o.timeout_ms), number(o.size.width), number(o.size.height),
                     position, optional_text(o.keep_open_on_lost_focus));
}

} // namespace aux_windows
