/*
 * Reduces URLs to comparable origins and decides from them whether a page may go somewhere, with a
 * separate time limit on starting the system browser. Both decisions treat an empty origin as a
 * refusal.
 */
#include "shell/qt/navigation.hpp"

#include "shell/types.hpp"

#include <QUrl>

namespace shell::qt {

namespace {

int default_port(const QString& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

bool is_web(const QUrl& url) {
  QString scheme = url.scheme().toLower();
  return scheme == "http" || scheme == "https";
}

} // namespace

std::string origin_of(const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return {};
  QString host = url.host(QUrl::FullyEncoded).toLower();
  if (host.isEmpty()) return {};
  // QUrl gives an IPv6 host without brackets; they go back so that "::1" with port 8080 reads
  // "[::1]:8080".
  if (host.contains(':')) host = "[" + host + "]";
  QString scheme = url.scheme().toLower();
  QString origin = scheme + "://" + host;
  int port = url.port();
  if (port != -1 && port != default_port(scheme)) origin += ":" + QString::number(port);
  return origin.toStdString();
}

Navigation decide_navigation(const std::string& text, const std::vector<std::string>& allowed,
                             const std::string& own_url) {
  std::string origin = origin_of(text);
  if (origin.empty()) return Navigation::Refuse;
  if (origin == kLocalOrigin) {
    if (origin_of(own_url) != kLocalOrigin) return Navigation::Refuse;
    // Only the paths are compared, so the window's own page may change its query or fragment.
    const QUrl to(QString::fromStdString(text)), own(QString::fromStdString(own_url));
    return to.path() == own.path() ? Navigation::Allow : Navigation::Refuse;
  }
  // Entries are normalised the same way; one without a host gives "" and cannot match, as origin
  // is not empty here.
  for (const auto& entry : allowed)
    if (origin_of(entry) == origin) return Navigation::Allow;
  return is_web(QUrl(QString::fromStdString(text))) ? Navigation::OpenExternally
                                                    : Navigation::Refuse;
}

Navigation decide_new_window(const std::string& text) {
  if (origin_of(text).empty()) return Navigation::Refuse;
  return is_web(QUrl(QString::fromStdString(text))) ? Navigation::OpenExternally
                                                    : Navigation::Refuse;
}

bool OpenerLimit::allow(TimePoint now, bool user_gesture) {
  // A clock that went back (a test's, held and let go) starts the budget anew.
  if (!user_gesture && last_ && now >= *last_ && now - *last_ < std::chrono::seconds(1)) {
    ++refused_;
    return false;
  }
  // Only a launch that goes moves the mark: after one at 0 ms, a call at 600 ms is refused and one
  // at 1000 ms goes.
  last_ = now;
  return true;
}

} // namespace shell::qt
