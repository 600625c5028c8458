#pragma once
// The one analytics port: every subsystem that reports an event is handed a Tracker by the
// assembly. The analytics client will implement it; until then events are only logged.
#include "core/log.hpp"
#include "shell/types.hpp"

#include <string>

namespace analytics {

// Fire and forget: safe from any thread, never blocks on the network, never fails.
class Tracker {
public:
  virtual ~Tracker() = default;
  virtual void track_event(const std::string& name, const shell::Json& properties) = 0;
};

// Stands in for the client: the event names go to the log at debug (properties may hold device
// names, so they stay out).
class LogTracker final : public Tracker {
public:
  void track_event(const std::string& name, const shell::Json&) override {
    ORU_DEBUG("oru-analytics", "event {} not sent: no analytics client in this build", name);
  }
};

} // namespace analytics
