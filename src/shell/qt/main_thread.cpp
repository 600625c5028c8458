#include "shell/qt/main_thread.hpp"

#include <QMetaObject>
#include <QObject>

namespace shell::qt {

MainThread::MainThread(QObject* context)
    : main_id_(std::this_thread::get_id()), context_(context) {}

bool MainThread::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!context_) return false;
  // The lock keeps the context alive while the event is queued; shut() takes it too.
  QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
  return true;
}

void MainThread::shut() {
  std::lock_guard lock(mutex_);
  context_ = nullptr;
}

bool MainThread::alive() const {
  std::lock_guard lock(mutex_);
  return context_ != nullptr;
}

} // namespace shell::qt
