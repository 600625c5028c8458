#pragma once
// Reading records out of JSON that web content or a file on disk gave us. One set of fault
// descriptions for every record ("missing field `size`", "invalid type: string \"x\", expected
// u64", ...), so that the texts web content receives do not depend on which record refused it.
// Pure functions: no state, no I/O.
#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace core::json {

using Json = nlohmann::json;

// Each member name as the parser meets it: `depth` is 1 for the members of the outermost object,
// `repeated` whether the same object already had a member of that name.
using MemberVisitor = std::function<void(int depth, const std::string& name, bool repeated)>;
// Parses `text`, showing every member name to `visit`, which may end the parse by throwing; a
// syntax fault, or an array or object nested more than `max_depth` deep (the outermost one is
// depth 1), throws Json::exception. The one walk behind every reader of doubled members. The
// depth is checked as the text is read: freeing, comparing or writing out such a value recurses
// once per level, so a deep one must never be built.
inline constexpr int kMaxDepth = 64;
Json parse_visiting(std::string_view text, const MemberVisitor& visit, int max_depth = kMaxDepth);

// Parses `text`, refusing a member given twice in one object (the plain parser keeps one of them
// silently, which would let a damaged record pass for a sound one).
core::Result<Json> parse_strict(std::string_view text);

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence": how a refused value is named in a fault description.
std::string describe(const Json& value);

core::Error invalid_type(const Json& value, std::string_view expected);
core::Error missing_field(std::string_view field);
core::Error invalid_length(std::size_t length, std::string_view expected);
core::Error unknown_variant(std::string_view name,
                            std::initializer_list<std::string_view> variants);

// Numbers of a given range: integral JSON numbers only (1.0 and 1.5 are both refused).
core::Result<std::uint64_t> read_u64(const Json& value);
core::Result<std::uint32_t> read_u32(const Json& value);
core::Result<std::int32_t> read_i32(const Json& value);
// Any JSON number.
core::Result<double> read_f64(const Json& value);
core::Result<bool> read_bool(const Json& value);

// A record read either from an object (by key; other keys ignored) or from an array (by
// position, with exactly as many elements as the record has fields).
class FieldReader {
public:
  // `record` is the record's name as faults show it ("AuxWindowOptions").
  static core::Result<FieldReader> open(const Json& value, std::string_view record,
                                        std::size_t field_count);
  // The field at `index` (array form) or under `key` (object form); nullptr when the object
  // lacks the key.
  const Json* get(std::size_t index, std::string_view key) const;
  // The same, "missing field `key`" when absent.
  core::Result<const Json*> require(std::size_t index, std::string_view key) const;

private:
  FieldReader(const Json& value) : value_(&value) {}
  const Json* value_;
};

} // namespace core::json
