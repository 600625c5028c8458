/*
 * Turns the argument list into an environment and an updater choice, and those choices into URLs
 * and origin lists. An enum value doubles as an index: the same number picks its name here and,
 * for an environment, its web base in Endpoints. early_answer scans the raw words before
 * read_cli_options runs the real parser, which accepts help and version flags but does nothing
 * with them. Apart from constant tables nothing is kept between calls, so the URL functions work
 * from the Endpoints they are handed.
 */
#include "app/cli.hpp"

#include "app/config.hpp"
#include "core/log.hpp"
#include "shell/types.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace app {
namespace {

// Must stay in the declaration order of Environment, since lookup and to_string convert by
// position: "canary" is index 2, which is Environment::Canary. A name inserted in the middle
// shifts every later one.
constexpr std::array<std::string_view, 8> kEnvironmentNames = {
    "prod", "stage", "canary", "local", "coconut", "cherry", "durian", "grape"};
// Tied by position to UpdaterSelection in the same way: "local_prod" is index 2, LocalProd.
constexpr std::array<std::string_view, 5> kUpdaterNames = {"prod", "test", "local_prod",
                                                           "local_test", "none"};
constexpr std::array<std::string_view, 2> kLocalDevOrigins = {"http://localhost:3001",
                                                              "http://127.0.0.1:3001"};

// Matches the whole text, case included, so "Stage" gives nullopt. The index found becomes the
// enum value unchecked, which holds only while N names line up with E's enumerators from 0.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

constexpr std::string_view kProgramName = "orupa";
constexpr std::string_view kDeepLinkPrefix = "orupa://";

template <std::size_t N> std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

} // namespace

std::string usage_text() {
  const std::string indent(28, ' ');
  return std::string(config::kCliDescription) + "\n\n" + "Usage: " + std::string(kProgramName) +
         " [OPTIONS] [orupa://...]\n\n"
         "Options:\n"
         "  -h, --help                Print this help and exit\n"
         "  -V, --version             Print the version and exit\n"
         "  -e, --environment <ENV>   " +
         std::string(config::kEnvironmentHelp) + "\n" + indent + "[" + joined(kEnvironmentNames) +
         "]\n"
         "  -u, --updater <UPDATER>   " +
         std::string(config::kUpdaterHelp) + "\n" + indent + "[" + joined(kUpdaterNames) +
         "]\n\n"
         "A deep link (orupa://login-token/...) goes to the running instance when there is one;\n"
         "otherwise the program starts with it.\n";
}

// Compares whole words, without the parser, so a line that would fail to parse can still get its
// answer. For {"-e", "--help", "-V"} the skip passes over "--help" and the version is returned.
std::optional<std::string> early_answer(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "-h" || a == "--help") return usage_text();
    if (a == "-V" || a == "--version")
      return std::string(kProgramName) + " " + std::string(config::kVersion) + "\n";
    // The next word is this option's value, whatever it says.
    if (a == "-e" || a == "--environment" || a == "-u" || a == "--updater") ++i;
  }
  return std::nullopt;
}

// The view points into `args`, which must outlive it. With no link, {"-e", "stage"} gives "-e", so
// a caller can't assume the result is a link.
std::string_view deep_link_argument(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (std::string_view(a).starts_with(kDeepLinkPrefix)) return a;
  return args.empty() ? std::string_view() : std::string_view(args.front());
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!std::string_view(a).starts_with(kDeepLinkPrefix)) out.push_back(a);
  return out;
}

std::string_view to_string(Environment e) {
  return kEnvironmentNames[static_cast<std::size_t>(e)];
}
std::string_view to_string(UpdaterSelection u) {
  return kUpdaterNames[static_cast<std::size_t>(u)];
}

CliOptions read_cli_options(const std::vector<std::string>& args) {
  // CLI11's built-in help flag reports a request by throwing a ParseError, which would end in the
  // catch below and discard the other options. It is removed first, which also frees the names for
  // the plain flag.
  CLI::App parser{std::string(config::kCliDescription), std::string(config::kProductName)};
  // Help and version requests were answered before the start (early_answer): parsed, ignored.
  parser.set_help_flag();
  parser.add_flag("-h,--help");
  parser.add_flag("-V,--version");
  std::string environment, updater, deep_link;
  auto* environment_opt =
      parser.add_option("-e,--environment", environment, std::string(config::kEnvironmentHelp));
  auto* updater_opt = parser.add_option("-u,--updater", updater, std::string(config::kUpdaterHelp));
  // Registered so that a link counts as a known positional; otherwise CLI11 would reject it as an
  // extra argument and both options would fall back to prod. The value itself is not used here.
  parser.add_option("url", deep_link, "A deep link (orupa://...)");

  // CLI11's vector overload takes words from the back and consumes the vector, hence a reversed
  // copy: {"-e", "stage"} is passed as {"stage", "-e"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    parser.parse(reversed);
  } catch (const CLI::ParseError& e) {
    ORU_WARN("oru-main", "error getting cli matches: {}", e.what());
    return {};
  }

  // Each option stands on its own: one bad value does not reset the other.
  CliOptions out;
  // The count separates an absent option, which keeps its default silently, from one given with an
  // unknown value, which warns.
  if (environment_opt->count() > 0) {
    if (auto e = lookup<Environment>(kEnvironmentNames, environment))
      out.environment = *e;
    else
      ORU_WARN("Orupa::cli", "invalid environment: {}, defaulting to prod", environment);
  }
  if (updater_opt->count() > 0) {
    if (auto u = lookup<UpdaterSelection>(kUpdaterNames, updater))
      out.updater = *u;
    else
      ORU_WARN("Orupa::cli", "invalid updater: {}, defaulting to prod", updater);
  }
  return out;
}

Endpoints Endpoints::defaults() {
  Endpoints e;
  for (std::size_t i = 0; i < e.web_bases.size(); ++i)
    e.web_bases[i] = config::kWebBases[i];
  e.update_function = "https://" + std::string(config::kUpdateFunctionHost) + "/updatesForVelmo";
  e.update_emulator = std::string(config::kUpdateEmulatorBase) + "/" +
                      std::string(config::kUpdateEmulatorProject) + "/us-central1/updatesForVelmo";
  e.analytics_api = config::kAnalyticsApiBase;
  e.analytics_api_local = config::kAnalyticsApiBaseLocal;
  return e;
}

// Returns a reference into `endpoints`, so it is valid only as long as that object.
const std::string& web_base(const Endpoints& endpoints, Environment environment) {
  return endpoints.web_bases[static_cast<std::size_t>(environment)];
}

std::string conversation_url(const Endpoints& endpoints, Environment environment) {
  return web_base(endpoints, environment) + "/cc/conversation";
}

// Each case must either set both pointers or return, because both are used after the switch.
// LocalTest, for example, gives the emulator URL followed by "?bucket=test".
std::optional<std::string> updater_endpoint(const Endpoints& endpoints, UpdaterSelection updater) {
  const std::string* function = nullptr;
  const char* bucket = nullptr;
  switch (updater) {
  case UpdaterSelection::Prod:
    function = &endpoints.update_function;
    bucket = "prod";
    break;
  case UpdaterSelection::Test:
    function = &endpoints.update_function;
    bucket = "test";
    break;
  case UpdaterSelection::LocalProd:
    function = &endpoints.update_emulator;
    bucket = "prod";
    break;
  case UpdaterSelection::LocalTest:
    function = &endpoints.update_emulator;
    bucket = "test";
    break;
  case UpdaterSelection::None:
    return std::nullopt;
  }
  // The escapes decode to double braces, as in {{target}}. The literal is split inside an escape,
  // and the compiler joins "%" and "7D" back together.
  return *function + "?bucket=" + bucket +
         "&target=%7B%7Btarget%7D%7D&arch=%7B%7Barch%7D%7D&current_version=%7B%7Bcurrent_version%"
         "7D%7D";
}

std::vector<std::string> navigation_origins(const Endpoints& endpoints, Environment environment) {
  std::vector<std::string> out{web_base(endpoints, environment)};
  if (environment == Environment::Local)
    for (auto o : kLocalDevOrigins)
      if (std::find(out.begin(), out.end(), o) == out.end()) out.emplace_back(o);
  return out;
}

// Built on navigation_origins, so an origin added there for navigation also gains the right to
// invoke commands.
std::vector<std::string> trusted_origins(const Endpoints& endpoints, Environment environment) {
  std::vector<std::string> out{shell::kLocalOrigin};
  for (auto& o : navigation_origins(endpoints, environment))
    out.push_back(std::move(o));
  return out;
}

} // namespace app
