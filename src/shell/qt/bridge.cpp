/*
 * Carries a page's calls to the program's dispatcher and brings answers and events back as JSON
 * text in Qt signals. A call is first matched against the page's current origin, then its
 * arguments are bounded and parsed, and only then is it dispatched, with a responder that
 * remembers the call id. Calls refused on the way are answered through the same signal. The
 * scripts for the page's side are put together here too.
 */
#include "shell/qt/bridge.hpp"

#include "core/log.hpp"
#include "shell/qt/bridge_args.hpp"
#include "shell/qt/main_thread.hpp"
#include "shell/qt/navigation.hpp"

#include <QFile>
#include <QUrl>
#include <QWebEnginePage>
#include <cstdlib>

namespace shell::qt {

namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ORU_ERROR("oru-shell", "missing resource {}", path.toStdString());
    std::abort(); // a build fault: the scripts are compiled in
  }
  return QString::fromUtf8(file.readAll());
}

} // namespace

// The page becomes the QObject parent and so deletes the bridge with itself, which is why a plain
// pointer to it is enough.
Bridge::Bridge(std::string label, QWebEnginePage* page, std::shared_ptr<MainThread> main,
               Dispatch dispatch, std::function<void()> document_begun)
    : QObject(page), label_(std::move(label)), page_(page), main_(std::move(main)),
      dispatch_(std::move(dispatch)), document_begun_(std::move(document_begun)) {}

void Bridge::begun() {
  ORU_DEBUG("oru-shell", "window {}: a new document", label_);
  if (document_begun_) document_begun_();
}

void Bridge::invoke(const QString& call_id, const QString& command, const QString& args,
                    const QString& claimed_origin) {
  const std::string origin = origin_of(page_->url().toString(QUrl::FullyEncoded).toStdString());
  const std::string cmd = command.toStdString();
  if (claimed_origin.toStdString() != origin) {
    ORU_WARN("oru-shell", "dropped command {} from a document of {} in window {} now showing {}",
             cmd, claimed_origin.toStdString(), label_, origin);
    answer(call_id, false, "the document that sent " + cmd + " is gone");
    return;
  }
  auto payload = read_call(cmd, args.toStdString());
  if (!payload.ok()) {
    answer(call_id, false, payload.error());
    return;
  }
  // The responder may outlive the bridge: the QPointer turns null when the bridge is destroyed,
  // and a late answer is then dropped. Holding `main` by shared pointer keeps posting possible
  // even then.
  QPointer<Bridge> self(this);
  auto main = main_;
  auto responder = std::make_shared<Responder>([self, main, call_id](bool ok, Json value) {
    // Answers may come from any thread; the signal is raised on the main thread.
    if (main->on_main()) {
      if (self) self->answer(call_id, ok, value);
      return;
    }
    // The bridge is tested inside the task, on the main thread, since it may be destroyed while
    // the task waits.
    main->post([self, call_id, ok, value = std::move(value)] {
      if (self) self->answer(call_id, ok, value);
    });
  });
  dispatch_(Invocation{cmd, std::move(payload).value(), label_, origin, std::move(responder)});
}

void Bridge::answer(const QString& call_id, bool ok, const Json& value) {
  Json message{{"id", call_id.toStdString()}, {"ok", ok}, {"value", value}};
  Q_EMIT answered(QString::fromStdString(json_text(message)));
}

void Bridge::send_event(const std::string& name, const std::string& payload_text) {
  // The name is escaped but the payload is pasted in unparsed, so it must be valid JSON: name `a`
  // with payload `1` gives {"event":"a","payload":1}.
  Q_EMIT event(QString::fromStdString("{\"event\":" + json_text(Json(name)) +
                                      ",\"payload\":" + payload_text + "}"));
}

BridgeScripts bridge_scripts(const std::string& label) {
  BridgeScripts scripts;
  // The appended argument list calls the relay script with its limits, here (4194304, 256). `arg`
  // applies to that short literal alone, so a percent sign in the scripts is left untouched.
  scripts.relay = read_resource(":/qtwebchannel/qwebchannel.js") + "\n" +
                  read_resource(":/oru/bridge_relay.js") +
                  QString("(%1, %2);\n").arg(kMaxArgumentBytes).arg(kMaxCommandBytes);
  // The label is native data; JSON with ASCII escapes makes it a safe script literal.
  scripts.page_api =
      read_resource(":/oru/bridge_api.js") + "(" +
      QString::fromStdString(Json(label).dump(-1, ' ', true, Json::error_handler_t::replace)) +
      ");\n";
  return scripts;
}

} // namespace shell::qt
