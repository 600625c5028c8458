#include "shell/qt/tray.hpp"

#include <QAction>
#include <QCursor>
#include <QFileInfo>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <cstddef>
#include <utility>

namespace shell::qt {

namespace {

// A left, a double and a right click of the icon are each one click for the program (the left
// and the right one also open the menu); a middle click and unknown reasons are not.
bool is_icon_click(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
  case QSystemTrayIcon::Trigger:
  case QSystemTrayIcon::DoubleClick:
  case QSystemTrayIcon::Context:
    return true;
  default:
    return false;
  }
}

} // namespace

std::vector<QImage> images_at_sizes(const QImage& image, std::initializer_list<int> sizes) {
  std::vector<QImage> images;
  for (int size : sizes) {
    if (size >= image.width() && size >= image.height()) continue;
    images.push_back(image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  images.push_back(image);
  return images;
}

QIcon icon_at_sizes(const QImage& image, std::initializer_list<int> sizes) {
  QIcon icon;
  for (const QImage& scaled : images_at_sizes(image, sizes))
    icon.addPixmap(QPixmap::fromImage(scaled));
  return icon;
}

Tray::Tray(QObject* context, const std::atomic<BackendSink*>& sink, std::string default_icon_path)
    : context_(context), sink_(sink), default_icon_path_(std::move(default_icon_path)) {}

Tray::~Tray() {
  delete icon_;
  delete menu_;
}

QSystemTrayIcon& Tray::icon() {
  if (!icon_) {
    icon_ = new QSystemTrayIcon(context_);
    QObject::connect(icon_, &QSystemTrayIcon::activated, context_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (!is_icon_click(reason)) return;
                       if (auto* s = sink_.load()) s->on_tray_click();
                       if (reason == QSystemTrayIcon::Trigger) open_menu_at_pointer();
                     });
  }
  return *icon_;
}

// A left click opens the same menu as a right click. On an XEmbed tray Qt opens it only for the
// right button; a status-notifier host that honours the item's "not a menu" (ItemIsMenu false)
// sends Activate for a left click, which reaches us as the same Trigger.
void Tray::open_menu_at_pointer() {
  if (!menu_ || menu_->isVisible() || menu_->actions().isEmpty()) return;
  menu_->popup(QCursor::pos());
}

Status Tray::set_icon(const std::string& icon_png_path, const std::string& tooltip) {
  const std::string path = icon_png_path.empty() ? default_icon_path_ : icon_png_path;
  const QString file = QString::fromStdString(path);
  QImage image;
  if (path.empty() || !QFileInfo(file).isFile() || !image.load(file))
    return core::err("cannot load the tray icon " + path);
  QSystemTrayIcon& tray = icon();
  // The status-notifier export sends the sizes up to 64 px: 22 and 24 px panels at scale 1 and 2.
  tray.setIcon(icon_at_sizes(image, {16, 22, 24, 32, 44, 48, 64}));
  tray.setToolTip(QString::fromStdString(tooltip));
  // Shown with its first menu: an icon without one would offer nothing to click.
  if (menu_) tray.show();
  return {};
}

Status Tray::set_menu(const std::vector<TrayMenuItem>& items) {
  // One menu for the icon's whole life, its actions changed in place: a new menu is registered
  // on the session bus anew, and a host's call already queued for the old one then lands on a
  // deleted object (a crash when the state changes while a panel reads the menu).
  const bool first = !menu_;
  if (first) menu_ = new QMenu();
  QMenu& menu = *menu_;
  const QList<QAction*> actions = menu.actions();
  for (std::size_t i = 0; i < items.size(); ++i) {
    QAction* action = nullptr;
    if (i < static_cast<std::size_t>(actions.size())) {
      action = actions[static_cast<qsizetype>(i)];
    } else {
      action = menu.addAction(QString());
      QObject::connect(action, &QAction::triggered, context_, [this, action] {
        if (auto* s = sink_.load()) s->on_tray_menu(action->data().toString().toStdString());
      });
    }
    const auto& item = items[i];
    action->setSeparator(item.separator);
    action->setText(item.separator ? QString() : QString::fromStdString(item.label));
    action->setEnabled(item.enabled);
    action->setData(QString::fromStdString(item.id));
  }
  for (auto i = static_cast<qsizetype>(items.size()); i < actions.size(); ++i) {
    menu.removeAction(actions[i]);
    delete actions[i];
  }
  QSystemTrayIcon& tray = icon();
  if (first) tray.setContextMenu(&menu);
  // Shown with the first menu once it has its image (set_icon may come later, and shows it
  // then).
  if (!tray.icon().isNull()) tray.show();
  return {};
}

bool Tray::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

} // namespace shell::qt
