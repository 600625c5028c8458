#pragma once
// The tray icon and its one menu; clicks and chosen items go to the sink. Main thread only.
#include "shell/backend.hpp"

#include <QIcon>
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

class QImage;
class QMenu;
class QObject;
class QSystemTrayIcon;

namespace shell::qt {

// Every size a tray host or a window switcher asks for, at scale 1 and 2, scaled once from the
// image: a host that gets only a smaller image blows it up and blurs it.
QIcon icon_at_sizes(const QImage& image, std::initializer_list<int> sizes);
// The same sizes as images, which any thread may make (pixmaps are the UI thread's).
std::vector<QImage> images_at_sizes(const QImage& image, std::initializer_list<int> sizes);

class Tray {
public:
  // The icon is made on first use, a child of `context`; `default_icon_path` serves set_icon()
  // calls without a path. `sink` outlives the tray.
  Tray(QObject* context, const std::atomic<BackendSink*>& sink, std::string default_icon_path);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  Status set_icon(const std::string& icon_png_path, const std::string& tooltip);
  Status set_menu(const std::vector<TrayMenuItem>& items);
  static bool available();

private:
  QSystemTrayIcon& icon();
  void open_menu_at_pointer();

  QObject* context_;
  const std::atomic<BackendSink*>& sink_;
  std::string default_icon_path_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
};

} // namespace shell::qt
