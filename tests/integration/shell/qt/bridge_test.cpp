// The page <-> native bridge over a real webview: invocations and their answers, events both ways,
// the isolation of frames, and origins taken from the page rather than from the message.
#include "integration/shell/qt/harness.hpp"
#include "shell/qt/main_thread.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <numeric>
#include <thread>

namespace {

using harness::h;
using harness::Json;
using harness::local_window;
using shell::Invocation;
using namespace std::chrono_literals;

// Opens real webview windows from C++ and checks what passes between page script and the
// application. Most tests register page source under a path, open a window on it and wait for the
// page's report with stage "ready". Where a test needs control over the page, the page calls the
// "hold" command and waits; the test takes that call from a queue and answers it when it chooses,
// often with a table of cases. The page sends back what it saw in a later report, which the test
// compares with its expectations. The queues of held calls, plugin calls, reports and HTTP hits
// all hang off h(), so the order in which a test clears, opens and reads them matters. Teardown
// closes the windows and puts the trusted origins back.
class Bridge : public ::testing::Test {
protected:
  void TearDown() override {
    for (const auto& label : h().app->window_labels())
      harness::close_window(label);
    // The origin test widens this list to the HTTP server; without the reset, the tests after it
    // would run with that server still trusted.
    h().app->set_trusted_origins({shell::kLocalOrigin});
  }
};

// The case table travels over the bridge under test. The page replays the rows one at a time,
// turning each outcome into a value through try/catch, so result i belongs to row i and one
// rejection does not end the run.
TEST_F(Bridge, InvocationsResolveOrRejectWithTheValueGiven) {
  struct Case {
    const char* name;
    std::string cmd;
    // nullopt leaves "args" out of the row, so the page passes undefined, while Json(nullptr)
    // passes an explicit null. The two must stay distinct: the first echoes {}, the second echoes
    // null.
    std::optional<Json> args;
    // False means the promise must reject, and value is then the rejection reason.
    bool ok;
    Json value;
  };
  const Json object =
      Json::parse(R"({"b": 2, "a": [1, "x", {"n": null}], "s": "h\u00e9llo \u2713"})");
  // The awkward string holds characters that need care when text ends up inside script source:
  // U+2028 is a line separator, and </script> would end an inline script. 9007199254740991 is 2^53
  // - 1, the top of the range in which a JavaScript number represents each integer exactly.
  const std::vector<Case> cases = {
      {"object", "echo", object, true, object},
      {"awkward string", "echo", Json("a\u2028b</script>\"'\\"), true,
       Json("a\u2028b</script>\"'\\")},
      {"largest exact integer", "echo", Json(9007199254740991LL), true, Json(9007199254740991LL)},
      {"null", "echo", Json(nullptr), true, Json(nullptr)},
      {"no arguments", "echo", std::nullopt, true, Json::object()},
      {"string error", "fail", Json{{"error", "bad thing"}}, false, Json("bad thing")},
      {"object error", "fail", Json{{"error", {{"code", 3}, {"text", "no"}}}}, false,
       Json{{"code", 3}, {"text", "no"}}},
      {"unknown command", "nope", Json::object(), false, Json("Command nope not found")},
      {"empty command", "", Json::object(), false, Json("invoke needs a command name")},
  };
  h().local("/invoke", harness::page(R"(
    (async () => {
      await report({stage: 'ready', qt: typeof window.qt, label: oru.label, frozen: Object.isFrozen(oru)});
      const cases = await oru.invoke('hold', {want: 'cases'});
      const results = [];
      for (const c of cases) {
        try {
          results.push({ok: true, value: await oru.invoke(c.cmd, c.args)});
        } catch (e) {
          results.push({ok: false, value: e});
        }
      }
      await report({stage: 'results', results});
    })();)"));
  auto opened = harness::open_page(local_window("invoke", "/invoke"));
  ASSERT_TRUE(opened);
  // The page's own world has the API but no way to the channel.
  EXPECT_EQ(opened.ready.payload["qt"], "undefined");
  EXPECT_EQ(opened.ready.payload["label"], "invoke");
  EXPECT_EQ(opened.ready.payload["frozen"], true);
  EXPECT_EQ(opened.ready.origin, "app://local");

  // The page is now stopped at its await on "hold" and runs no case until the responder is
  // resolved below.
  auto held = h().held.next();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->window_label, "invoke");
  EXPECT_EQ(held->origin, "app://local");
  EXPECT_EQ(*held->payload, (Json{{"want", "cases"}}));
  Json table = Json::array();
  for (const auto& c : cases) {
    Json entry{{"cmd", c.cmd}};
    // Leaving the key out, rather than writing null, is what makes c.args undefined in the page.
    if (c.args) entry["args"] = *c.args;
    table.push_back(entry);
  }
  held->responder->resolve(table);

  auto results = harness::wait_report("invoke", "results");
  ASSERT_TRUE(results);
  const Json& got = results->payload["results"];
  // The loop below indexes both lists by i, so a difference in length has to end the test here.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i]["ok"], cases[i].ok) << cases[i].name;
    EXPECT_EQ(got[i]["value"], cases[i].value) << cases[i].name;
  }
}

// Two calls are pending at once, and each answer must find its own promise. settle() turns either
// outcome into a plain {ok, v}, because a bare rejection would make Promise.all reject and the
// report would never be sent.
TEST_F(Bridge, LateAnswersFromOtherThreadsReachTheirOwnCalls) {
  h().local("/late", harness::page(R"(
    const settle = p => p.then(v => ({ok: true, v}), e => ({ok: false, v: e}));
    const first = settle(oru.invoke('hold', {n: 1}));
    const second = settle(oru.invoke('hold', {n: 2}));
    report({stage: 'ready'});
    Promise.all([first, second]).then(([a, b]) => report({stage: 'late', a, b}));)"));
  ASSERT_TRUE(harness::open_page(local_window("late", "/late")));

  // Keyed by the n each call carried, so the test does not rely on the order in which the two
  // calls arrive.
  std::map<int, Invocation> calls;
  for (int i = 0; i < 2; ++i) {
    auto held = h().held.next();
    ASSERT_TRUE(held);
    calls[held->payload->value("n", 0)] = *held;
  }
  // Two calls with the same n would collapse into one entry and show up here.
  ASSERT_EQ(calls.size(), 2u);
  // Answered in the opposite order, each from a run-time worker.
  auto two = calls[2].responder;
  auto one = calls[1].responder;
  // The responders are captured by value, so each task keeps its own handle and refers to no local
  // of this function. The workers may finish in either order; the checks below look only at which
  // answer went to which call.
  h().app->runtime().spawn([two] { two->resolve("two"); });
  h().app->runtime().spawn([one] { one->reject("one failed"); });

  auto late = harness::wait_report("late", "late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->payload["a"], (Json{{"ok", false}, {"v", "one failed"}}));
  EXPECT_EQ(late->payload["b"], (Json{{"ok", true}, {"v", "two"}}));
}

// The page listens to three events in turn and reports ready after the last. Its first listen is
// refused, and it drops "tick" from inside the handler once two ticks have come, so a third must
// leave no trace.
TEST_F(Bridge, EventsReachListenersUntilTheyUnlisten) {
  h().local("/events", harness::page(R"(
    (async () => {
      const got = [];
      let refused = null;
      try {
        await oru.listen('forbidden', () => got.push('forbidden'));
      } catch (e) {
        refused = e;
      }
      const unlisten = await oru.listen('tick', e => {
        got.push(e);
        if (got.length === 2) unlisten().then(() => report({stage: 'unlistened'}));
      });
      await oru.listen('done', () => report({stage: 'done', got, refused}));
      await report({stage: 'ready'});
    })();)"));
  // Cleared before the page opens, because the page listens while it loads. Clearing later could
  // throw away the very calls read below.
  h().plugin.clear();
  ASSERT_TRUE(harness::open_page(local_window("events", "/events")));

  std::vector<Json> listens;
  // The page awaits each listen before the next, so the three calls come in source order. The
  // refused one is among them, since the refusal comes from the application's answer.
  for (int i = 0; i < 3; ++i) {
    auto inv = h().plugin.next();
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->command, "plugin:event|listen");
    EXPECT_EQ(inv->window_label, "events");
    EXPECT_EQ(inv->origin, "app://local");
    listens.push_back(*inv->payload);
  }
  // Every listen names the page's document, one name for the whole page.
  ASSERT_TRUE(listens[0].contains("document") && listens[0]["document"].is_string());
  const auto document = listens[0]["document"];
  EXPECT_GE(document.get<std::string>().size(), 16u);
  EXPECT_EQ(listens, (std::vector<Json>{{{"event", "forbidden"}, {"document", document}},
                                        {{"event", "tick"}, {"document", document}},
                                        {{"event", "done"}, {"document", document}}}));

  // One tick goes to all windows and one to this window by label. Both must arrive to bring got to
  // length 2, which is what triggers the unlisten.
  ASSERT_TRUE(h().app->emit("tick", Json{{"n", 1}}).ok());
  ASSERT_TRUE(h().app->emit_to("events", "tick", Json{{"n", 2}}).ok());
  // This report is sent after the unlisten has been answered. Without the wait, the third tick
  // could go out while the page was still listening.
  ASSERT_TRUE(harness::wait_report("events", "unlistened"));
  auto unlisten = h().plugin.next();
  ASSERT_TRUE(unlisten);
  EXPECT_EQ(unlisten->command, "plugin:event|unlisten");
  EXPECT_EQ(*unlisten->payload, (Json{{"event", "tick"}, {"eventId", 41}, {"document", document}}));

  // "done" is emitted after the third tick, so a tick that still reached the handler would be in
  // got by the time the page reports it.
  ASSERT_TRUE(h().app->emit("tick", Json{{"n", 3}}).ok());
  ASSERT_TRUE(h().app->emit_to("events", "done", nullptr).ok());
  auto done = harness::wait_report("events", "done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["got"], Json::parse(R"([{"event": "tick", "payload": {"n": 1}},
                                                  {"event": "tick", "payload": {"n": 2}}])"));
  EXPECT_EQ(done->payload["refused"], "Command plugin:event|listen not allowed by ACL");
}

// An event that the native side sends as soon as a page listens, before the listen has answered,
// reaches the page's handler (the sign-in token kept for the main page travels this way).
TEST_F(Bridge, EventSentOnTheListenItselfReachesTheHandler) {
  h().local("/kept", harness::page(R"(
    (async () => {
      const got = [];
      await oru.listen('kept', e => got.push(e.payload));
      await oru.listen('done', () => report({stage: 'done', got}));
      await report({stage: 'ready'});
    })();)"));
  ASSERT_TRUE(harness::open_page(local_window("kept", "/kept")));
  // The test emits "done" but not "kept": the expected payload can only come from the answer to
  // the listen. Ready is reported after both listens have resolved, so "done" has its handler in
  // place.
  ASSERT_TRUE(h().app->emit_to("kept", "done", nullptr).ok());
  auto done = harness::wait_report("kept", "done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["got"], Json::parse(R"([{"n": "kept"}])"));
  harness::close_window("kept");
}

// A page that counts "tick" events and reports what it got when "done" arrives.
const char* kCounter = R"(
    (async () => {
      const got = [];
      await oru.listen('tick', e => got.push(e.payload));
      await oru.listen('done', () => report({stage: 'done', got}));
      await report({stage: 'ready'});
    })();)";

// Reads the list a kCounter page reports. Its entries are bare payloads, not whole event objects,
// and each must be a number.
std::vector<int> ticks(const harness::Report& done) {
  std::vector<int> out;
  for (const auto& v : done.payload["got"])
    out.push_back(v.get<int>());
  return out;
}

// The first window starts the browser engine, which on a busy machine holds the main thread for
// longer than any caller waits for it; the window made then must still hear every event.
TEST_F(Bridge, AWindowMadeWhileTheMainThreadIsBusyHearsEveryEvent) {
  h().local("/counter", harness::page(kCounter));
  // Queued before the window is requested, and one second longer than the deadline, so the
  // creation request has to outlast a full wait for the main thread.
  h().backend->post([] { std::this_thread::sleep_for(shell::kMainDeadline + 1s); });
  auto opened = harness::open_page(local_window("events", "/counter"));
  ASSERT_TRUE(opened);
  // The slow creation must leave one registered window under its label, neither missing nor
  // doubled.
  EXPECT_EQ(h().app->window_labels(), std::vector<std::string>{"events"});
  for (int n = 0; n < 20; ++n)
    ASSERT_TRUE(h().app->emit("tick", n).ok());
  ASSERT_TRUE(h().app->emit("done", nullptr).ok());
  auto done = harness::wait_report("events", "done");
  ASSERT_TRUE(done) << "the page heard no \"done\"";
  std::vector<int> want(20);
  std::iota(want.begin(), want.end(), 0);
  // Comparing with exactly 0 to 19 catches a lost, repeated or reordered event alike.
  EXPECT_EQ(ticks(*done), want);
}

// Windows opening, loading and closing beside a listening page neither lose its events nor make
// an emit fail.
TEST_F(Bridge, EveryEventArrivesWhileOtherWindowsComeAndGo) {
  h().local("/counter", harness::page(kCounter));
  h().local("/idle", harness::page("report({stage: 'ready'});"));
  ASSERT_TRUE(harness::open_page(local_window("events", "/counter")));

  // The flag is atomic because both threads use it. The failures list needs no lock: the emitter
  // alone writes it, and this thread reads it after the join.
  std::atomic<bool> stop{false};
  std::vector<std::string> failures;
  std::thread emitter([&] {
    // Runs until stop is set and at least 400 ticks, 0 to 399, have gone out. If the windows
    // finish early the count still holds; if they are slow, the ticks go on beyond 400 until the
    // last one is closed.
    for (int n = 0; !stop || n < 400; ++n) {
      if (auto s = h().app->emit("tick", n); !s.ok()) failures.push_back(s.error());
      std::this_thread::sleep_for(2ms); // about the pace of the program's own events
    }
  });
  std::vector<std::string> closed;
  for (int round = 0; round < 4; ++round) {
    const std::string label = "side-" + std::to_string(round);
    // Created directly rather than through open_page, which would wait for the page to be ready.
    // The reload and close are meant to fall while the page may still be loading.
    auto side = h().app->create_window(local_window(label, "/idle"));
    // Checks are EXPECT, not ASSERT, while the emitter runs. ASSERT returns from the function, and
    // destroying a std::thread that has not been joined terminates the program.
    EXPECT_TRUE(side.ok()) << side.error();
    if (!side.ok()) continue;
    (void)side.value()->reload();
    // Closed without waiting: the emitter sees it while it is torn down.
    auto s = side.value()->close();
    EXPECT_TRUE(s.ok()) << label << ": " << s.error();
    if (s.ok()) closed.push_back(label);
  }
  stop = true;
  emitter.join();
  // The Destroyed events are awaited after the loop, so that waiting does not space out the
  // openings and closings. A label whose window failed to open or close is not in the list.
  for (const auto& label : closed)
    EXPECT_TRUE(harness::wait_window_event(label, shell::WindowEvent::Kind::Destroyed)) << label;
  // failures[0] is evaluated only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(failures.empty()) << failures.size() << " emits failed, the first: " << failures[0];
  ASSERT_TRUE(h().app->emit("done", nullptr).ok());
  auto done = harness::wait_report("events", "done");
  ASSERT_TRUE(done);
  const auto got = ticks(*done);
  ASSERT_FALSE(got.empty());
  // The test keeps no count of the ticks sent, so the last one received sets the length: if it is
  // 412, the page must hold all of 0 to 412. The floor of 400 below catches a page that stopped
  // hearing early.
  std::vector<int> want(got.back() + 1);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want) << "every tick, in order";
  EXPECT_GE(got.size(), 400u);
}

// The page awaits each emit before the next, so the calls reach the queue in the order of the
// table. An emit without a payload must arrive with an explicit null rather than a missing key.
TEST_F(Bridge, PageEmitsReachTheApplicationAsInvocations) {
  h().local("/emit", harness::page(R"(
    (async () => {
      await oru.emit('from-page', {x: 1});
      await oru.emitTo('other', 'ev', 5);
      await oru.emit('bare');
      await report({stage: 'ready'});
    })();)"));
  h().plugin.clear();
  ASSERT_TRUE(harness::open_page(local_window("emitter", "/emit")));

  struct Expected {
    std::string command;
    Json payload;
  };
  const std::vector<Expected> expected = {
      {"plugin:event|emit", {{"event", "from-page"}, {"payload", {{"x", 1}}}}},
      {"plugin:event|emit_to", {{"target", "other"}, {"event", "ev"}, {"payload", 5}}},
      {"plugin:event|emit", {{"event", "bare"}, {"payload", nullptr}}},
  };
  for (const auto& e : expected) {
    auto inv = h().plugin.next();
    ASSERT_TRUE(inv) << e.command;
    EXPECT_EQ(inv->command, e.command);
    // Whole payloads are compared, so an extra key fails as well as a missing one.
    EXPECT_EQ(*inv->payload, e.payload);
    EXPECT_EQ(inv->window_label, "emitter");
    EXPECT_EQ(inv->origin, "app://local");
  }
}

// A page can post any text to the relay, past what the page API would send: deep nesting and
// oversize arguments are refused with an answer, and nothing of them reaches the application.
TEST_F(Bridge, DeepOrOversizeArgumentsPostedToTheRelayAreRefused) {
  // The arguments are built as raw JSON text, which lets the page post text that is not valid
  // JSON. In depth64 the 63 arrays sit inside the outer object, giving 64 levels, exactly the
  // limit. The native side sends just the names of the calls, so the order is set by the C++ table
  // while the huge strings stay in the page.
  h().local("/relay", harness::page(R"(
    const emit = payload => '{"event":"x","payload":' + payload + '}';
    const arrays = n => '['.repeat(n) + ']'.repeat(n);
    const calls = {
      deep: emit(arrays(100000)),
      unclosed: '['.repeat(100000),
      oversize: emit('"' + 'x'.repeat(4 << 20) + '"'),
      depth64: emit(arrays(63)),
    };
    // Posted as the relay's own message, with ids the page API never uses.
    const post = (id, args) => new Promise(done => {
      const seen = e => {
        const m = e.data && e.data.__oru;
        if (e.source !== window || !m || m.kind !== 'answer' || m.id !== id) return;
        window.removeEventListener('message', seen);
        done({ok: m.ok, value: m.value});
      };
      window.addEventListener('message', seen);
      window.postMessage({__oru: {kind: 'invoke', id, cmd: 'plugin:event|emit', args}}, '*');
    });
    (async () => {
      await report({stage: 'ready'});
      const names = await oru.invoke('hold', {});
      const results = [];
      for (const [i, name] of names.entries()) results.push(await post(1e9 + i, calls[name]));
      await report({stage: 'results', results});
    })();)"));
  struct Case {
    const char* name;
    bool ok;
    Json value;
  };
  const std::string deep = "arguments of plugin:event|emit nest deeper than 64 levels";
  // The unclosed text is invalid JSON too, yet the depth error must win. The oversize figure is 4
  // << 20 = 4194304 characters, plus 2 quotes and 24 bytes of surrounding object: 4194330.
  const std::vector<Case> cases = {
      {"deep", false, deep},
      {"unclosed", false, deep},
      {"oversize", false,
       "arguments of plugin:event|emit are too large: 4194330 bytes (at most 4194304)"},
      {"depth64", true, nullptr},
  };
  h().plugin.clear();
  ASSERT_TRUE(harness::open_page(local_window("relay", "/relay")));
  auto held = h().held.next();
  ASSERT_TRUE(held);
  Json names = Json::array();
  for (const auto& c : cases)
    names.push_back(c.name);
  held->responder->resolve(names);

  auto results = harness::wait_report("relay", "results");
  ASSERT_TRUE(results) << "the page got no answers (did the program survive?)";
  const Json& got = results->payload["results"];
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i]["ok"], cases[i].ok) << cases[i].name;
    EXPECT_EQ(got[i]["value"], cases[i].value) << cases[i].name;
  }
  // Only the call within the limits reached the application.
  auto inv = h().plugin.next();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->command, "plugin:event|emit");
  std::string payload = (*inv->payload)["payload"].dump();
  EXPECT_EQ(payload, std::string(63, '[') + std::string(63, ']'));
  // The page reports after all four posts have been answered, so a look that does not wait is
  // enough to find a second call that slipped through.
  EXPECT_FALSE(h().plugin.rx.try_recv().has_value());
}

// A 40 MB call through the page API and a small one right after it: the big one is refused by
// the relay with the native error and never reaches the UI thread, so the small one is answered
// at once. The page's figures go to the test's output (they are measured, not asserted).
TEST_F(Bridge, HugeCallIsRefusedBeforeTheTransport) {
  // Both calls start before either is awaited, so the small one is issued while the big one is
  // outstanding. Each handler notes its name in order as it settles.
  h().local("/huge", harness::page(R"(
    (async () => {
      await report({stage: 'ready'});
      const big = 'x'.repeat(40 << 20);
      const start = performance.now();
      const order = [];
      const huge = oru.invoke('echo', {big}).then(
          v => ({ok: true}), e => { order.push('huge'); return {ok: false, error: e}; });
      const small = oru.invoke('echo', {small: 1}).then(v => { order.push('small'); return v; });
      const [h, s] = await Promise.all([huge, small]);
      const ms = performance.now() - start;
      await report({stage: 'results', huge: h, small: s, order, ms});
    })();)"));
  ASSERT_TRUE(harness::open_page(local_window("huge", "/huge")));
  auto results = harness::wait_report("huge", "results");
  ASSERT_TRUE(results) << "the page got no answers";
  const Json& r = results->payload;
  // 40 << 20 is 41943040 characters; the enclosing {"big":""} adds 10 bytes, which gives 41943050.
  EXPECT_EQ(r["huge"], (Json{{"ok", false},
                             {"error", "arguments of echo are too large: 41943050 bytes "
                                       "(at most 4194304)"}}));
  EXPECT_EQ(r["small"], (Json{{"small", 1}}));
  std::cout << "[ figure ] both answers after " << r["ms"].get<double>() << " ms, in the order "
            << r["order"].dump() << "\n";
}

TEST_F(Bridge, CrossOriginFrameCannotReachTheBridgeNorSpoofIt) {
  // The frame tries everything a foreign origin could: the parent's API, its own, the transport,
  // a forged invocation through the relay, and forged answers and events into the page's API.
  h().remote("/frame", R"(<!doctype html><script>
    const r = {};
    try { r.parentOru = typeof parent.oru; } catch (e) { r.parentOru = e.name; }
    r.ownOru = typeof window.oru;
    r.ownQt = typeof window.qt;
    parent.postMessage({__oru: {kind: 'invoke', id: 1, cmd: 'report',
                                args: JSON.stringify({stage: 'forged'})}}, '*');
    for (let id = 1; id < 6; ++id)
      parent.postMessage({__oru: {kind: 'answer', id, ok: true, value: 'spoofed'}}, '*');
    parent.postMessage({__oru: {kind: 'event', event: 'tick', payload: 'spoofed'}}, '*');
    parent.postMessage({frameDone: r}, '*');
  </script>)");
  // The message listener is set up before the frame is added, so frameDone cannot be missed. The
  // frame posts it last, and messages from one window to another keep their order, so the
  // forgeries have been dispatched by the time the host reports.
  h().local("/host", harness::page(R"(
    (async () => {
      const ticks = [];
      let hold = 'pending';
      await oru.listen('tick', e => {
        ticks.push(e.payload);
        if (e.payload === 'real') report({stage: 'final', ticks, hold});
      });
      oru.invoke('hold', {}).then(v => { hold = v; }, e => { hold = 'rejected: ' + e; });
      window.addEventListener('message', e => {
        if (e.data && e.data.frameDone)
          report({stage: 'frame', frame: e.data.frameDone, ticks: ticks.slice(), hold});
      });
      await report({stage: 'ready'});
      const f = document.createElement('iframe');
      f.src = 'http://127.0.0.1:%PORT%/frame';
      document.body.appendChild(f);
    })();)"));
  ASSERT_TRUE(harness::open_page(local_window("host", "/host")));
  // The call is taken but left unanswered while the frame runs. That gives the forged answers, ids
  // 1 to 5, a pending promise to aim at; a hit would change hold from "pending" to "spoofed".
  auto held = h().held.next();
  ASSERT_TRUE(held);

  // The forged invocation was posted first: had the relay passed it, it would be the next report.
  auto frame = h().reports.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.value("stage", ""), "frame");
  // The frame is served over http and its parent over app, so they are of different origins and
  // reading parent.oru throws a SecurityError.
  EXPECT_EQ(
      frame->payload["frame"],
      (Json{{"parentOru", "SecurityError"}, {"ownOru", "undefined"}, {"ownQt", "undefined"}}));
  EXPECT_EQ(frame->payload["ticks"], Json::array());
  EXPECT_EQ(frame->payload["hold"], "pending");

  // Answered before the tick is emitted, because the page's tick handler reports hold as it stands
  // at that moment.
  held->responder->resolve("real");
  ASSERT_TRUE(h().app->emit_to("host", "tick", "real").ok());
  auto final_report = harness::wait_report("host", "final");
  ASSERT_TRUE(final_report);
  EXPECT_EQ(final_report->payload["ticks"], Json::array({"real"}));
  EXPECT_EQ(final_report->payload["hold"], "real");
}

TEST_F(Bridge, OriginIsTakenFromThePageAndCheckedByTheApp) {
  // The page reports to its own server, as it cannot report through a refused bridge.
  h().remote("/remote", R"(<!doctype html><script>
    oru.invoke('echo', {from: 'remote'}).then(
        v => fetch('/result?q=' + encodeURIComponent('resolved ' + JSON.stringify(v))),
        e => fetch('/result?q=' + encodeURIComponent('rejected ' + e)));
  </script>)");
  const std::string origin = h().http_origin();
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"untrusted",
       {shell::kLocalOrigin},
       "rejected Command echo not allowed from origin " + origin},
      {"trusted", {shell::kLocalOrigin, origin}, R"(resolved {"from":"remote"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Set before the window exists, since the page invokes as soon as its script runs. Both rounds
    // load the same page, so the trusted list alone accounts for the different result.
    h().app->set_trusted_origins(c.trusted);
    shell::WindowConfig config;
    config.label = "remote-" + std::to_string(i);
    config.url = origin + "/remote";
    // open_page does not fit here: this page sends no ready report, and its outcome arrives as a
    // request to the HTTP server.
    ASSERT_TRUE(h().app->create_window(config).ok()) << c.name;
    // Skips other requests, such as the one that loads /remote itself.
    auto hit = h().hits.until([](const harness::Hit& hit) { return hit.path == "/result"; });
    ASSERT_TRUE(hit) << c.name;
    EXPECT_EQ(hit->query, c.result) << c.name;
    harness::close_window(config.label);
  }
}

TEST_F(Bridge, LocalSchemeServesAssetsWithTheirPathAndFailsMissingOnes) {
  h().local("/data.json", R"({"k": "v"})");
  // A failed request resolves to the string "error" instead of rejecting, so failures can sit in
  // the same result list as successes and be compared the same way.
  h().local("/xhr", harness::page(R"(
    const load = (method, path) => new Promise(done => {
      const x = new XMLHttpRequest();
      x.open(method, path);
      x.onload = () => done({status: x.status, type: x.getResponseHeader('content-type'), body: x.responseText});
      x.onerror = () => done('error');
      x.send();
    });
    (async () => {
      const cases = await oru.invoke('hold', {});
      const results = [];
      for (const c of cases) results.push(await load(c.method, c.path));
      await report({stage: 'ready'});
      await report({stage: 'results', results});
    })();)"));
  const auto secret = h().temp / "secret.txt";
  { std::ofstream(secret) << "secret"; }
  struct Case {
    const char* method;
    std::string path;
    Json result;
    const char* requested; // as the asset source saw it, or null when it is not asked
  };
  const std::vector<Case> cases = {
      {"GET",
       "/data.json?x=1&y=%20z",
       {{"status", 200}, {"type", "application/json"}, {"body", R"({"k": "v"})"}},
       "/data.json?x=1&y=%20z"},
      {"GET", "/missing", "error", "/missing"},
      {"POST", "/data.json?post", "error", nullptr},
      // Local pages get no access to the user's files.
      {"GET", "file://" + secret.string(), "error", nullptr},
  };
  // The page reports ready only after "hold" has been answered and the requests are done. Waiting
  // for ready at this point, as open_page does, would block on an answer this test has yet to
  // give.
  ASSERT_TRUE(h().app->create_window(local_window("xhr", "/xhr")).ok());
  auto held = h().held.next();
  ASSERT_TRUE(held);
  Json table = Json::array();
  for (const auto& c : cases)
    table.push_back({{"method", c.method}, {"path", c.path}});
  held->responder->resolve(table);
  auto results = harness::wait_report("xhr", "results");
  ASSERT_TRUE(results);
  auto requested = h().requested_assets();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results->payload["results"][i], cases[i].result) << cases[i].path;
    // The path is looked up with its query untouched: "?x=1&y=%20z" must reach the asset source
    // with %20 still encoded. A missing asset is asked for and then fails, while the POST and the
    // file address fail without the source being asked.
    bool asked = std::find(requested.begin(), requested.end(), cases[i].path) != requested.end();
    EXPECT_EQ(asked, cases[i].requested != nullptr) << cases[i].path;
  }
}

TEST_F(Bridge, LocalPagesAreSecureAndLoadModuleScripts) {
  // What a bundled web build needs: crossorigin module scripts with relative imports, and a
  // secure context for WebRTC.
  h().local("/lib.js", "export const sum = (a, b) => a + b;");
  h().local("/main.js", R"(import {sum} from './lib.js';
    oru.invoke('report', {stage: 'ready', sum: sum(2, 3), url: import.meta.url, secure: isSecureContext,
                          rtc: typeof RTCPeerConnection});)");
  h().local("/module", "<!doctype html><script type='module' crossorigin src='/main.js'></script>");
  auto opened = harness::open_page(local_window("module", "/module"));
  ASSERT_TRUE(opened);
  // sum is 2 + 3 computed by the imported function, so 5 proves that both modules loaded and ran.
  EXPECT_EQ(opened.ready.payload, (Json{{"stage", "ready"},
                                        {"sum", 5},
                                        {"url", "app://local/main.js"},
                                        {"secure", true},
                                        {"rtc", "function"}}));
}

} // namespace
