/*
 * Serves page resources out of a sorted table of Brotli-compressed entries. resolve() reduces a
 * request to a decoded path, tries a few keys for it through get(), and pairs the unpacked body
 * with the type content_type() picks. get() finds an entry by binary search and unpacks it with a
 * decoder made for that call, so nothing is cached or shared between calls. An entry that does not
 * unpack to its recorded size is treated like a missing one, and resolve() goes on to the next
 * key.
 */
#include "shell/assets/assets.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <memory>

namespace shell::assets {

namespace {

constexpr const char* kTarget = "oru-custom-protocol";
constexpr std::size_t kStep = 4096;

// The table must be sorted by key under the same `<`; in an unsorted one the binary search can
// miss a key that is there.
const Entry* find(Table table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

bool has_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  // A leading dot or a trailing one does not count: ".env" and "page." have no extension,
  // "page.js" has. Dots in earlier segments are ignored, so "/v1.2/page" has none either.
  return dot != std::string_view::npos && dot > 0 && dot + 1 < last.size();
}

std::string_view extension(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = path.substr(dot + 1);
  if (ext.find('/') != std::string_view::npos) return {};
  return ext;
}

// Only `text` is folded to lower case, so `prefix` must already be in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

bool looks_like_html(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' ||
                           body.front() == '\r' || body.front() == '\f'))
    body.remove_prefix(1);
  return starts_with_nocase(body, "<!doctype html") || starts_with_nocase(body, "<html");
}

} // namespace

std::string percent_decode(std::string_view text) {
  return core::lossy_utf8(core::percent_decode(text));
}

std::optional<std::string> get(Table table, std::string_view key) {
  const Entry* e = find(table, key);
  if (!e) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(e->plain_size);
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(e->data);
  std::size_t avail_in = e->size;
  // Set so that the loop runs at least once. Each round yields at most 4096 bytes, so a 10000-byte
  // body needs three or more; the decoder moves next_in and avail_in on between rounds.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[kStep];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer;
    std::size_t avail_out = kStep;
    result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(buffer), kStep - avail_out);
    // A stream that claims more than the entry holds is corrupt; stop before it grows further.
    if (out.size() > e->plain_size) return std::nullopt;
  }
  // The loop also ends on an error or when the input runs out early. Bytes left over after the
  // stream, or a body shorter than recorded, fail here too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || out.size() != e->plain_size) {
    ORU_WARN(kTarget, "asset {} does not decompress", key);
    return std::nullopt;
  }
  return out;
}

// `path` is the decoded request, not the key that matched. The body is looked at before the js and
// css extensions: "/app.js" answered from "/app.js.html" is still text/html.
std::string content_type(std::string_view path, std::string_view body) {
  if (path.size() >= 4 && path.substr(path.size() - 4) == ".svg") return "image/svg+xml";
  if (body.substr(0, 4) == "wOFF" || body.substr(0, 4) == "wOF2") return "application/font-woff";
  if (looks_like_html(body)) return "text/html";
  std::string_view ext = extension(path);
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  return "text/html";
}

std::optional<Asset> resolve(Table table, std::string_view request) {
  std::string_view path = request;
  if (auto scheme = path.find("://");
      scheme != std::string_view::npos && path.find_first_of("/?#") > scheme) {
    path.remove_prefix(scheme + 3);
    auto start = path.find_first_of("/?#");
    path = start == std::string_view::npos ? std::string_view{} : path.substr(start);
  }
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Decoded only after the query and fragment are cut, so an escaped "%3F" stays part of the path.
  std::string decoded = percent_decode(path);
  std::string rest = decoded;
  if (rest.empty())
    rest = "index.html";
  else if (rest.front() == '/')
    rest.erase(0, 1);

  const std::string base = "/" + rest;
  // "/docs/" has lost its slash by now and tries "/docs", "/docs.html", then "/docs/index.html".
  const std::string candidates[] = {base, base + ".html", base + "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (i > 0)
      ORU_DEBUG(kTarget, "asset {} not found, trying {}", candidates[i - 1], candidates[i]);
    if (auto body = get(table, candidates[i])) {
      std::string mime = content_type(decoded, *body);
      return Asset{std::move(mime), std::move(*body)};
    }
  }
  // A missing "/app.js" ends here with nothing, while "/settings" goes on to receive the index
  // page.
  if (has_extension(decoded)) {
    ORU_DEBUG(kTarget, "asset {} not found", base);
    return std::nullopt;
  }
  ORU_DEBUG(kTarget, "asset {} not found, answering /index.html", candidates[2]);
  auto body = get(table, "/index.html");
  if (!body) return std::nullopt;
  std::string mime = content_type(decoded, *body);
  return Asset{std::move(mime), std::move(*body)};
}

} // namespace shell::assets
