// When a window's page loses its document, as the real backend tells the app: what the old
// document listened for ends at that report, so it must come once for each document that went and
// never for a change of address within one.
#include "integration/shell/qt/harness.hpp"
#include "support/process.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <signal.h>
#include <unistd.h>

namespace {

using harness::h;
using harness::Json;
using harness::local_window;

// The engine's page processes below this one (the test process is the browser).
std::set<pid_t> page_processes() {
  std::set<pid_t> out;
  for (const auto& p : e2e::descendants(getpid())) {
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find("--type=renderer") != std::string::npos) out.insert(p.pid);
  }
  return out;
}

// The reports for `label` that the backend has made so far; every other one is dropped.
int documents_gone(const std::string& label) {
  harness::sync_main();
  int n = 0;
  while (auto gone = h().documents_gone.next(std::chrono::milliseconds(0)))
    n += *gone == label;
  return n;
}

// The page's script acts when the test tells it to, and reports once it has.
const char* kActs = R"(
    oru.listen('act', async e => {
      if (e.payload === 'push') history.pushState({n: 1}, '', '?pushed');
      if (e.payload === 'hash') {
        const changed = new Promise(r => addEventListener('hashchange', r, {once: true}));
        location.hash = 'moved';
        await changed;
      }
      await report({stage: 'acted', href: location.href});
    }).then(() => report({stage: 'ready'}));)";

TEST(Document, GoneOnceForEachNewDocumentOrEndedProcessNeverForAnAddressChange) {
  h().local("/document", harness::page(kActs));
  h().local("/document-next", harness::page("report({stage: 'ready'});"));
  // How each change is made, and what shows that the page has taken it in.
  enum class Then { NewDocument, Acted, ProcessGone };
  struct Case {
    std::string name;
    std::function<bool(shell::Window&, const std::set<pid_t>& own_processes)> change;
    Then then;
    int gone;
  };
  auto act = [](const std::string& label, const char* what) {
    return h().app->emit_to(label, "act", Json(what)).ok();
  };
  const std::vector<Case> cases = {
      {"reload", [](shell::Window& w, const auto&) { return w.reload().ok(); }, Then::NewDocument,
       1},
      {"navigate",
       [](shell::Window& w, const auto&) {
         return w.navigate(std::string(shell::kLocalOrigin) + "/document-next").ok();
       },
       Then::NewDocument, 1},
      {"push-state", [&](shell::Window& w, const auto&) { return act(w.label(), "push"); },
       Then::Acted, 0},
      {"hash", [&](shell::Window& w, const auto&) { return act(w.label(), "hash"); }, Then::Acted,
       0},
      {"process-killed",
       [](shell::Window&, const std::set<pid_t>& own) {
         // Every page process that came with this window: the engine may have started a spare
         // one beside it, whose end takes no document with it.
         for (pid_t pid : own)
           ::kill(pid, SIGKILL);
         return !own.empty();
       },
       Then::ProcessGone, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "document-" + c.name;
    const auto before = page_processes();
    auto opened = harness::open_page(local_window(label, "/document"));
    ASSERT_TRUE(opened);
    std::set<pid_t> own;
    for (pid_t pid : page_processes())
      if (!before.contains(pid)) own.insert(pid);
    (void)documents_gone(label); // the window's first document began

    ASSERT_TRUE(c.change(*opened.window, own));
    int gone = 0;
    switch (c.then) {
    case Then::NewDocument: {
      const std::string old_doc = opened.ready.payload.value("doc", "");
      ASSERT_TRUE(h().reports.until([&](const harness::Report& r) {
        return r.label == label && r.payload.value("stage", "") == "ready" &&
               r.payload.value("doc", "") != old_doc;
      })) << "the new document did not report";
      break;
    }
    case Then::Acted: {
      auto acted = harness::wait_report(label, "acted");
      ASSERT_TRUE(acted) << "the page did not act";
      EXPECT_EQ(acted->payload.value("doc", ""), opened.ready.payload.value("doc", ""));
      break;
    }
    case Then::ProcessGone:
      // No document follows to wait for: the report itself is waited on.
      if (h().documents_gone.until([&](const std::string& l) { return l == label; })) ++gone;
      break;
    }
    gone += documents_gone(label);
    EXPECT_EQ(gone, c.gone);
    harness::close_window(label);
  }
}

} // namespace
