// Opens `views` top-level QWebEngineViews on the given URLs and stays until killed: the floor
// that the program's own start-up time and memory are compared with.
// Usage: bench_bare_webview URL [URL...]
#include <QApplication>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::vector<std::unique_ptr<QWebEngineView>> views;
  for (int i = 1; i < argc; ++i) {
    auto view = std::make_unique<QWebEngineView>();
    view->resize(1060, 700); // the size the program's main window first opens at
    view->load(QUrl(QString::fromUtf8(argv[i])));
    view->show();
    views.push_back(std::move(view));
  }
  int rc = app.exec();
  views.clear();
  return rc;
}
