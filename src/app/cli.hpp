#pragma once
// The two command-line options and the URLs they choose.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class Environment { Prod, Stage, Canary, Local, Coconut, Cherry, Durian, Grape };
enum class UpdaterSelection { Prod, Test, LocalProd, LocalTest, None };

std::string_view to_string(Environment environment);
std::string_view to_string(UpdaterSelection updater);

struct CliOptions {
  UpdaterSelection updater = UpdaterSelection::Prod;
  Environment environment = Environment::Prod;
  bool operator==(const CliOptions&) const = default;
};

// Reads "-e/--environment" and "-u/--updater" from the command line (without the program name;
// a deep link may stand first). A line that does not parse gives (prod, prod) with the Warn line
// "error getting cli matches: ..."; an unknown value of one option gives prod for that option
// only, with its own Warn line. Nothing is cached: every call reads and warns afresh.
CliOptions read_cli_options(const std::vector<std::string>& args);

// What "-h/--help" or "-V/--version" asks the program to print before it exits with 0: the usage
// with both options, their values and the deep-link form, or "orupa <version>\n". The first such
// request among the arguments wins; an option's value ("--environment --help") and a deep link
// are not requests, nor is anything after "--". nullopt: no request, the program starts.
std::optional<std::string> early_answer(const std::vector<std::string>& args);
std::string usage_text();
// The argument a later launch hands to the running instance, and the one a first launch takes as
// its deep link: the first that starts with "orupa://", else the first ("" when there is none).
std::string_view deep_link_argument(const std::vector<std::string>& args);
// The command line a restart of the program is given: `args` without its deep links, which were
// handled by the start they came with (a sign-in token is used once).
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

// Where each selection leads. The defaults come from the build's settings; tests point them at
// loopback servers.
struct Endpoints {
  std::array<std::string, 8> web_bases; // in the order of Environment
  std::string update_function;          // https://<host>/updatesForVelmo
  std::string update_emulator;     // http://<loopback>:5001/<project>/us-central1/updatesForVelmo
  std::string analytics_api;       // the analytics HTTP API's base URL
  std::string analytics_api_local; // the same for the local environment

  static Endpoints defaults();
};

const std::string& web_base(const Endpoints& endpoints, Environment environment);
// The web base followed by "/cc/conversation".
std::string conversation_url(const Endpoints& endpoints, Environment environment);
// None for the selection none; otherwise the function's URL with the bucket and the three
// percent-encoded placeholders that the update check fills in.
std::optional<std::string> updater_endpoint(const Endpoints& endpoints, UpdaterSelection updater);

// Origins the main window may navigate within: the web base, and for local the two dev origins.
std::vector<std::string> navigation_origins(const Endpoints& endpoints, Environment environment);
// Origins whose pages may invoke commands: the program's own pages plus navigation_origins.
std::vector<std::string> trusted_origins(const Endpoints& endpoints, Environment environment);

} // namespace app
