/*
 * Builds the address of an update check and turns the server's answer into an `AvailableUpdate`.
 * fill_endpoint() puts the platform and the running version into the address. read_manifest() then
 * parses the JSON answer, settles the version, picks the object that holds the download, and
 * checks its URL last. The first failing step ends the reading with an error, so a caller gets
 * either a complete update or none.
 */
#include "updater/manifest.hpp"

#include "core/json_reader.hpp"
#include "net/http.hpp"
#include "updater/version.hpp"

#include <nlohmann/json.hpp>

namespace updater {
namespace {

using Json = nlohmann::json;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that itself holds `from` is not
  // replaced again and the loop ends. `from` must not be empty.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A key that is absent or null gives nothing; one of another type than string is an error.
core::Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return core::err(std::string("\"") + key + "\" is not a string");
  return std::optional(it->get<std::string>());
}

// Null counts as missing here, while a value of another type keeps the error from
// optional_string().
core::Result<std::string> required_string(const Json& object, const char* key) {
  ORU_TRY_ASSIGN(auto value, optional_string(object, key));
  if (!value) return core::err(std::string("the manifest has no \"") + key + "\"");
  return std::move(*value);
}

} // namespace

// Chosen when compiling, so an i686 build on a 64-bit system still asks for i686 packages.
Platform this_platform() {
#if defined(__x86_64__)
  return {"linux", "x86_64"};
#elif defined(__aarch64__)
  return {"linux", "aarch64"};
#elif defined(__i386__)
  return {"linux", "i686"};
#else
  return {"linux", "unknown"};
#endif
}

std::string fill_endpoint(std::string endpoint, const Platform& platform,
                          std::string_view current_version) {
  replace_all(endpoint, "%7B%7Bcurrent_version%7D%7D", current_version);
  replace_all(endpoint, "%7B%7Btarget%7D%7D", platform.target);
  replace_all(endpoint, "%7B%7Barch%7D%7D", platform.arch);
  replace_all(endpoint, "{{current_version}}", current_version);
  replace_all(endpoint, "{{target}}", platform.target);
  replace_all(endpoint, "{{arch}}", platform.arch);
  return endpoint;
}

core::Result<AvailableUpdate> read_manifest(std::string_view body, const Platform& platform,
                                            bool allow_http) {
  if (auto nul = core::json::refuse_nul(body); !nul)
    return core::err("the manifest is not JSON: " + nul.error());
  // With exceptions turned off, a syntax error gives a discarded value, which has to be tested
  // before any other use.
  Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded()) return core::err("the manifest is not JSON");
  if (!manifest.is_object()) return core::err("the manifest is not a JSON object");

  ORU_TRY_ASSIGN(auto version_text, optional_string(manifest, "version"));
  // "name" is read only when "version" is absent or null; a "version" of another type has already
  // ended in an error.
  if (!version_text) {
    ORU_TRY_ASSIGN(version_text, optional_string(manifest, "name"));
  }
  if (!version_text) return core::err("the manifest has no \"version\"");
  // A view into `version_text`, which must stay unchanged while it is used: "vv1.2.0" becomes
  // "1.2.0".
  std::string_view trimmed = *version_text;
  while (!trimmed.empty() && trimmed.front() == 'v')
    trimmed.remove_prefix(1);
  // Parsed only as a check; the text itself is what gets stored.
  ORU_TRY(parse_version(trimmed));

  AvailableUpdate update;
  update.version = std::string(trimmed);
  ORU_TRY_ASSIGN(update.notes, optional_string(manifest, "notes"));
  ORU_TRY_ASSIGN(update.pub_date, optional_string(manifest, "pub_date"));
  if (update.pub_date && !is_rfc3339(*update.pub_date))
    return core::err("\"pub_date\" is not an RFC 3339 date-time: " + *update.pub_date);

  // Without "platforms" the download is read from the top level. With it, only this platform's
  // entry counts, and a field missing there is not looked up at the top level.
  const Json* source = &manifest;
  if (auto platforms = manifest.find("platforms");
      platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return core::err("\"platforms\" is not an object");
    auto entry = platforms->find(platform.key());
    if (entry == platforms->end() || !entry->is_object())
      return core::err("the manifest has no entry for " + platform.key());
    source = &*entry;
  }
  ORU_TRY_ASSIGN(update.url, required_string(*source, "url"));
  ORU_TRY_ASSIGN(update.signature, required_string(*source, "signature"));
  ORU_TRY(net::check_url(update.url, allow_http));
  return update;
}

} // namespace updater
