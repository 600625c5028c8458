#include "shell/qt/scheme_handler.hpp"

#include "core/log.hpp"
#include "shell/types.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <exception>

namespace shell::qt {

SchemeHandler::SchemeHandler(AssetSource assets, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(std::move(assets)) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != "local" || !assets_) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The engine hands no request body to custom schemes, so only reads make sense.
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const std::string path = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString();
  std::optional<Asset> asset;
  try {
    asset = assets_(path.empty() ? "/" : path);
  } catch (const std::exception& e) {
    ORU_ERROR("oru-shell", "asset lookup for {} failed: {}", path, e.what());
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QBuffer(job); // the job owns it and outlives the read
  body->setData(QByteArray::fromStdString(asset->body));
  job->reply(QByteArray::fromStdString(asset->mime), body);
}

void register_local_scheme() {
  static const bool registered = [] {
    QWebEngineUrlScheme scheme(kLocalScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure (for WebRTC and module scripts) and CORS-enabled (for crossorigin module scripts),
    // but without local access, which would let a local page read any file of the user's.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    return true;
  }();
  (void)registered;
}

} // namespace shell::qt
