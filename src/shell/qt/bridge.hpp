#pragma once
// The page <-> native bridge of one window: a QObject published over QWebChannel into the page's
// isolated script world, where a relay passes messages from and to the page's own world.
//
// Only the relay (isolated world, top frame) can reach this object. Every call's origin is taken
// from the page's URL when the call arrives, never from the message.
#include "shell/types.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>

class QWebEnginePage;

namespace shell::qt {

class MainThread;

class Bridge final : public QObject {
  Q_OBJECT

public:
  using Dispatch = std::function<void(Invocation)>;
  Bridge(std::string label, QWebEnginePage* page, std::shared_ptr<MainThread> main,
         Dispatch dispatch, std::function<void()> document_begun);

  // Called by the relay. `call_id` is echoed in the answer; `args` is JSON text, refused past the
  // limits of read_call (bridge_args.hpp) before it is parsed; `claimed_origin` is the relay's
  // own view of the document's origin, used only to drop calls that a navigation overtook (a call
  // whose document is no longer the page's).
  Q_INVOKABLE void invoke(const QString& call_id, const QString& command, const QString& args,
                          const QString& claimed_origin);
  // Called by the relay of each new top-frame document, before its first invoke: the relay runs
  // once per document, so a change of address within a document calls nothing.
  Q_INVOKABLE void begun();

  // Main thread only.
  // `payload_text` is JSON text, sent as it is.
  void send_event(const std::string& name, const std::string& payload_text);

Q_SIGNALS:
  // JSON texts: a QJsonValue argument would reach the page as [].
  void answered(const QString& answer); // {"id", "ok", "value"}
  void event(const QString& event);     // {"event", "payload"}

private:
  void answer(const QString& call_id, bool ok, const Json& value);

  std::string label_;
  QWebEnginePage* page_;
  std::shared_ptr<MainThread> main_;
  Dispatch dispatch_;
  std::function<void()> document_begun_;
};

// The scripts that every window's page gets, in the order they must be inserted.
struct BridgeScripts {
  QString relay;    // isolated world: the channel client and the relay
  QString page_api; // main world: window.oru
};
BridgeScripts bridge_scripts(const std::string& label);

} // namespace shell::qt
