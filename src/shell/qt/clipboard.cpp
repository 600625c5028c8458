/*
 * Converts UTF-8 text to a Qt string for the application's clipboard, or answers an error when
 * there is none.
 */
#include "shell/qt/clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace shell::qt {

core::Status set_clipboard_text(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return core::err("no clipboard");
  clipboard->setText(QString::fromStdString(text));
  return {};
}

} // namespace shell::qt
