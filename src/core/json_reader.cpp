/*
 * Parses JSON text under stricter rules than the library's own, and reads typed values out of the
 * result with uniformly worded faults. parse_visiting does the parsing and throws; parse_strict
 * wraps it and turns the exceptions into errors. On a parsed value, FieldReader and CommandArgs
 * find members, and the read functions or typed getters check and convert them. Both lookup
 * classes hand out pointers into the caller's JSON, which must therefore outlive them and stay
 * unchanged while they are used.
 */
#include "core/json_reader.hpp"

#include <fmt/format.h>
#include <limits>
#include <set>
#include <vector>

namespace core::json {

namespace {

// Thrown by parse_strict's visitor to leave the parser midway. A type of its own, not derived from
// the library's exceptions, lets parse_strict word it differently.
struct DuplicateMember {
  std::string key;
};

std::string nul_fault(std::size_t at) {
  return fmt::format("a NUL byte at offset {}, which no JSON text holds", at);
}

} // namespace

core::Status refuse_nul(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos) return core::err(nul_fault(at));
  return {};
}

// Faults leave as the library's exceptions, and whatever `visit` throws passes through too, so a
// caller has to catch both.
Json parse_visiting(std::string_view text, const MemberVisitor& visit, int max_depth) {
  // The library's lexer takes a NUL between tokens for the end of the input and would accept the
  // text before it, so the search comes first. The library counts bytes from 1 and the message
  // from 0, hence at + 1.
  if (auto at = text.find('\0'); at != std::string_view::npos)
    throw Json::parse_error::create(101, at + 1, nul_fault(at), nullptr);
  // One set of member names per object still open, the innermost last. Arrays add none, and a key
  // occurs only inside an object, so back() has a set whenever a key arrives.
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
    case Json::parse_event_t::object_start:
    case Json::parse_event_t::array_start:
      // `depth` counts the containers around this one.
      if (depth >= max_depth)
        throw Json::out_of_range::create(
            406, fmt::format("nested more than {} levels deep", max_depth), nullptr);
      if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
      break;
    case Json::parse_event_t::key: {
      auto name = parsed.get<std::string>();
      // insert() reports false when the name is already there: in {"a":1,"a":2} the second is
      // repeated, but in {"a":{"a":1}} the inner one has a set of its own. Names arrive unescaped,
      // so two spellings of one name count as equal.
      const bool repeated = !open_objects.back().insert(name).second;
      if (visit) visit(depth, name, repeated);
      break;
    }
    case Json::parse_event_t::object_end:
      open_objects.pop_back();
      break;
    default:
      break;
    }
    // Keeps the value; false would make the library drop it from the result.
    return true;
  };
  return Json::parse(text.begin(), text.end(), check);
}

core::Result<Json> parse_strict(std::string_view text) {
  try {
    // Left to itself the library accepts a repeated member without a word, so the visitor has to
    // stop the parse.
    return parse_visiting(text, [](int, const std::string& name, bool repeated) {
      if (repeated) throw DuplicateMember{name};
    });
  } catch (const DuplicateMember& d) {
    return core::err(fmt::format("duplicate field `{}`", d.key));
  } catch (const Json::exception& e) {
    return core::err(e.what());
  }
}

std::string describe(const Json& value, Fractions fractions) {
  switch (value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case Json::value_t::number_integer:
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.dump());
  case Json::value_t::number_float:
    // The two forms differ for whole values: 2.0 reads `2` in the shortest form and `2.0` from
    // dump().
    if (fractions == Fractions::Shortest)
      return fmt::format("floating point `{}`", value.get<double>());
    return fmt::format("floating point `{}`", value.dump());
  case Json::value_t::string:
    // Long texts are not echoed back: an answer stays small whatever was sent.
    if (value.get_ref<const std::string&>().size() > 64) return "string";
    // dump() throws on invalid UTF-8 by default; replacing the bad bytes keeps the building of an
    // error text from failing itself.
    return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  default:
    return "value";
  }
}

core::Error invalid_type(const Json& value, std::string_view expected, Fractions fractions) {
  return core::err(
      fmt::format("invalid type: {}, expected {}", describe(value, fractions), expected));
}

core::Error missing_field(std::string_view field) {
  return core::err(fmt::format("missing field `{}`", field));
}

core::Error invalid_length(std::size_t length, std::string_view expected) {
  return core::err(fmt::format("invalid length {}, expected {}", length, expected));
}

core::Error unknown_variant(std::string_view name,
                            std::initializer_list<std::string_view> variants) {
  std::string list;
  for (auto v : variants) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", v);
  }
  return core::err(fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

namespace {

// An integral JSON number within [lo, hi], or the fault naming `expected`.
template <class T> core::Result<T> read_integer(const Json& value, std::string_view expected) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // Unsigned comes first because is_number_integer() is true for unsigned values as well. For i32,
  // 3000000000 exceeds 2147483647 and is refused; for u64 the upper test cannot fail.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi))
      return core::err(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The test v > 0 guards the cast: without it -1 would turn into a huge unsigned number and be
    // refused even for i32. For u32, lo is 0, so -1 is refused by the first half.
    if (v < static_cast<std::int64_t>(lo) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(hi)))
      return core::err(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return static_cast<T>(v);
  }
  // Floating point numbers end here too, whole ones included: 5.0 is an invalid type, not 5.
  return invalid_type(value, expected);
}

} // namespace

core::Result<std::uint64_t> read_u64(const Json& value) {
  return read_integer<std::uint64_t>(value, "u64");
}
core::Result<std::uint32_t> read_u32(const Json& value) {
  return read_integer<std::uint32_t>(value, "u32");
}
core::Result<std::int32_t> read_i32(const Json& value) {
  return read_integer<std::int32_t>(value, "i32");
}

// Integers are taken as well, so 800 reads as 800.0; beyond 2^53 they may be rounded to the
// nearest double.
core::Result<double> read_f64(const Json& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.get<double>();
}

core::Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

core::Result<FieldReader> FieldReader::open(const Json& value, std::string_view record,
                                            std::size_t field_count) {
  if (value.is_array()) {
    // The exact length is what lets get() index the array without a check of its own. The object
    // form is not checked for unknown members, which are simply not looked at.
    if (value.size() != field_count)
      return invalid_length(value.size(),
                            fmt::format("struct {} with {} elements", record, field_count));
    return FieldReader(value);
  }
  if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", record));
  return FieldReader(value);
}

// In the array form the result is not null for an index below the field count; an omitted field
// shows there as a JSON null. In the object form an absent key gives nullptr. Callers with
// optional fields therefore test for both.
const Json* FieldReader::get(std::size_t index, std::string_view key) const {
  if (value_->is_array()) return &(*value_)[index];
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

// A member that is present but null counts as found; it is the typed read afterwards that refuses
// it.
core::Result<const Json*> FieldReader::require(std::size_t index, std::string_view key) const {
  const Json* v = get(index, key);
  if (!v) return missing_field(key);
  return v;
}

core::Error argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return core::err(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

core::Result<const Json*> CommandArgs::require(std::string_view key) const {
  // The payload is an optional behind a pointer: an empty one means the call carried bytes instead
  // of JSON. A JSON payload that is not an object falls through to the missing-key error.
  if (!*payload_)
    return error(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                  "bytes payload",
                                  command_, key));
  const Json& payload = **payload_;
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end()) return &*it;
  }
  return error(key, fmt::format("command {} missing required key {}", command_, key));
}

core::Result<const Json*> CommandArgs::optional(std::string_view key) const {
  if (!*payload_) return require(key); // the byte payload's error
  const Json& payload = **payload_;
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && !it->is_null()) return &*it;
  }
  // Success with a null pointer: absent and null members look the same to the caller, who has to
  // test the pointer as well as the result.
  return static_cast<const Json*>(nullptr);
}

core::Error CommandArgs::type_error(std::string_view key, const Json& value,
                                    std::string_view expected) const {
  // Takes only the text of the inner error, so that error() can put the argument and command in
  // front of it.
  return error(key, invalid_type(value, expected, Fractions::Shortest).text);
}

core::Result<std::string> CommandArgs::text(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, require(key));
  if (!m->is_string()) return type_error(key, *m, "a string");
  return m->get<std::string>();
}

core::Result<bool> CommandArgs::boolean(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, require(key));
  if (!m->is_boolean()) return type_error(key, *m, "a boolean");
  return m->get<bool>();
}

core::Result<float> CommandArgs::f32(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, require(key));
  // Unsigned again goes first, since reading a value above 2^63 - 1 as signed would change it.
  // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
  if (m->is_number_unsigned()) return static_cast<float>(m->get<std::uint64_t>());
  if (m->is_number_integer()) return static_cast<float>(m->get<std::int64_t>());
  if (m->is_number_float()) {
    double d = m->get<double>();
    // Narrowing a double beyond the float range is undefined: saturate to infinity instead.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    // 1e39 becomes infinity above and -1e39 minus infinity here; what remains is within the float
    // range and is rounded.
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
  }
  return type_error(key, *m, "f32");
}

core::Result<Json> CommandArgs::any(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, require(key));
  // Returns a copy, so unlike the pointer from require() it stays valid after the payload is gone.
  return *m;
}

} // namespace core::json
