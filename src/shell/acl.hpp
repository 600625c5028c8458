#pragma once
// Which plugin commands ("plugin:<plugin>|<command>") web content may invoke, by the label of the
// invoking window and the origin of its content. The program's own commands are not subject to it.
//
// Two grants, each a set of commands fixed at build time and the windows the product names (the
// composition root passes them, as it passes the product's other identity texts):
// - the web app: its windows, with local content or the selected environment's web origin;
// - the local pages: their windows, with local content only.
#include "core/result.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::acl {

enum class Grant { WebApp, LocalPages, Both };

struct Permission {
  std::string_view key; // "plugin:event|emit_to"
  Grant grant;
};

// The windows each grant covers, as label patterns (glob_match: "aux-*" covers the whole pool).
struct Windows {
  std::vector<std::string> web_app;
  std::vector<std::string> local_pages;
};

// Every granted key, sorted in byte order.
std::span<const Permission> permissions();

// The remote origins that the web-app grant covers: the environment's web base ("scheme://host",
// no path), and for the local environment also the development server on both loopback names.
std::vector<std::string> remote_origins(std::string_view web_base, bool local_environment);

// Allowed, or the refusal "Command <key> not allowed by ACL". `origin` is the content's origin as
// the shell took it from the view ("app://local" for the program's own pages); `remote_origins`
// is what remote_origins() gave.
core::Status check(std::string_view key, std::string_view window_label, std::string_view origin,
                   std::span<const std::string> remote_origins, const Windows& windows);

// Shell-style glob over a label: "*" any run, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace shell::acl
