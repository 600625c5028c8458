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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core::json {

using Json = nlohmann::json;

// Each member name as the parser meets it: `depth` is 1 for the members of the outermost object,
// `repeated` whether the same object already had a member of that name.
using MemberVisitor = std::function<void(int depth, const std::string& name, bool repeated)>;
// Parses `text`, showing every member name to `visit`, which may end the parse by throwing; a
// syntax fault, a NUL byte, or an array or object nested more than `max_depth` deep (the outermost
// one is depth 1), throws Json::exception. The one walk behind every reader of doubled members. The
// depth is checked as the text is read: freeing, comparing or writing out such a value recurses
// once per level, so a deep one must never be built.
inline constexpr int kMaxDepth = 64;
Json parse_visiting(std::string_view text, const MemberVisitor& visit, int max_depth = kMaxDepth);

// The parser takes a NUL byte for the end of the text and reads nothing past it, so that
// "{}\0<anything>" would pass for "{}". Every reader of outside JSON refuses such a text before
// it parses ("a NUL byte at offset 2, which no JSON text holds"); parse_visiting and parse_strict
// do so themselves.
core::Status refuse_nul(std::string_view text);

// Parses `text`, refusing a member given twice in one object (the plain parser keeps one of them
// silently, which would let a damaged record pass for a sound one).
core::Result<Json> parse_strict(std::string_view text);

// How a fraction is written when a refused value is named: as JSON writes it ("1.0", "1e+15"), or
// in its shortest form ("1", "1000000000000000"), the form a command's own arguments have always
// been named in.
enum class Fractions { AsJson, Shortest };

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence": how a refused value is named in a fault description.
std::string describe(const Json& value, Fractions fractions = Fractions::AsJson);

core::Error invalid_type(const Json& value, std::string_view expected,
                         Fractions fractions = Fractions::AsJson);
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

// "invalid args `<key>` for command `<command>`: <reason>", the argument error the page sees.
core::Error argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The arguments of one command as web content sent them: a JSON value, or nullopt for a byte
// payload. Every fault is the argument error the page sees, "invalid args `<key>` for command
// `<command>`: <reason>", so the program's commands, the shell's plugins and the records read out
// of a command word it alike. Holds views: the command name and the payload must outlive it.
class CommandArgs {
public:
  CommandArgs(std::string_view command, const std::optional<Json>& payload)
      : command_(command), payload_(&payload) {}

  std::string_view command() const { return command_; }
  core::Error error(std::string_view key, std::string_view reason) const {
    return argument_error(command_, key, reason);
  }
  // The member under `key`, or the argument error of a byte payload or of a missing key (a
  // payload that is not an object has no keys).
  core::Result<const Json*> require(std::string_view key) const;
  // An optional member: nullptr when it is missing or null.
  core::Result<const Json*> optional(std::string_view key) const;

  // Required members of one type, refused as "invalid type: <value>, expected <type>".
  core::Result<std::string> text(std::string_view key) const;
  core::Result<bool> boolean(std::string_view key) const;
  // Any JSON number, integer or fraction, held as single precision (out of range: infinity).
  core::Result<float> f32(std::string_view key) const;
  // Any JSON value, null included.
  core::Result<Json> any(std::string_view key) const;

  // A required member read by `read` (const Json& -> Result<T>), whose fault becomes the reason
  // of the argument error of `key`.
  template <class Read>
  auto record(std::string_view key, Read&& read) const
      -> decltype(read(std::declval<const Json&>())) {
    ORU_TRY_ASSIGN(const Json* member, require(key));
    auto value = read(*member);
    if (!value) return error(key, value.error());
    return value;
  }

private:
  core::Error type_error(std::string_view key, const Json& value, std::string_view expected) const;

  std::string_view command_;
  const std::optional<Json>* payload_;
};

} // namespace core::json
