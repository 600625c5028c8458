#pragma once
// Serves app://local/<path> from the asset callback. One per profile.
#include "shell/asset.hpp"

#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <optional>
#include <string>

namespace shell::qt {

using AssetSource = std::function<std::optional<Asset>(const std::string& path)>;

class SchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
  SchemeHandler(AssetSource assets, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
  AssetSource assets_;
};

// Registers the local scheme with the engine; before the QApplication exists, once per process.
void register_local_scheme();

} // namespace shell::qt
