/*
 * Builds Qt boxes from plain dialog descriptions, runs them and maps the outcome back to standard
 * types. Message boxes use a subclass that changes what Escape and closing do, and the save dialog
 * gets its filter string from the extension lists.
 */
#include "shell/qt/dialogs.hpp"

#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <cstddef>
#include <vector>

namespace shell::qt {

namespace {

// Escape and the title-bar button dismiss the box (no answer) instead of picking a button.
class DismissableMessageBox final : public QMessageBox {
public:
  explicit DismissableMessageBox(QWidget* parent) : QMessageBox(parent) {}

protected:
  void keyPressEvent(QKeyEvent* event) override {
    // With several accept buttons QMessageBox finds no escape button and ignores the key; with a
    // single one it would count as clicked. reject() ends the box with no clicked button.
    if (event->matches(QKeySequence::Cancel)) {
      reject();
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
  // Skips QMessageBox's own handler, which follows the same escape-button rule, for QDialog's,
  // which rejects.
  void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
};

// Turns "Save && &Quit" into "Save & Quit": a doubled ampersand stands for one, a single one is
// dropped.
std::string without_mnemonic(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') out += '&', ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Joins entries as Qt expects them: "Images" with png and jpg gives "Images (*.png *.jpg)", and
// ";;" separates entries.
QString filter_text(const SaveDialog& dialog) {
  QStringList filters;
  for (const auto& [name, extensions] : dialog.filters) {
    QStringList patterns;
    for (const auto& ext : extensions)
      patterns << "*." + QString::fromStdString(ext);
    filters << QString::fromStdString(name) + " (" + patterns.join(' ') + ")";
  }
  return filters.join(";;");
}

} // namespace

std::optional<std::string> run_message_dialog(const MessageDialog& dialog, QWidget* parent) {
  DismissableMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(dialog.title));
  box.setText(QString::fromStdString(dialog.text));
  if (dialog.information) box.setIcon(QMessageBox::Information);
  std::vector<QPushButton*> buttons;
  for (const auto& text : dialog.buttons)
    buttons.push_back(box.addButton(QString::fromStdString(text), QMessageBox::AcceptRole));
  if (!buttons.empty()) box.setDefaultButton(buttons.front());
  box.exec();
  // After a dismissal clickedButton() is null and matches nothing. With no buttons given Qt adds
  // its own OK, which is not in the list either and so gives nullopt.
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return without_mnemonic(dialog.buttons[i]);
  return std::nullopt;
}

std::optional<std::filesystem::path> run_save_dialog(const SaveDialog& dialog) {
  const QString chosen = QFileDialog::getSaveFileName(
      nullptr, QString::fromStdString(dialog.title),
      QString::fromStdString(dialog.default_path.value_or(std::string())), filter_text(dialog),
      nullptr, QFileDialog::DontUseNativeDialog);
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.toStdString());
}

} // namespace shell::qt
