#pragma once
// The one analytics port: every subsystem that reports an event is handed a Tracker by the
// assembly. analytics/client.hpp is the real one; LogTracker stands in where a build or a test
// has no client.
#include "core/log.hpp"
#include "shell/types.hpp"

#include <string>

namespace analytics {

// Fire and forget: safe from any thread, never blocks on the network, never fails.
class Tracker {
public:
  virtual ~Tracker() = default;
  virtual void track_event(const std::string& name, const shell::Json& properties) = 0;
  // Tells the service who the newly signed-in user is; called under the UI state's lock, so it
  // only queues.
  virtual void identify(const std::string&) {}
  // True when events leave the computer (the client): its start-up step then announces it.
  virtual bool delivers() const { return false; }
  // The start-up's online check has run, or none will: what was held may leave.
  virtual void start_sending() {}
  // Once, at exit: nothing is sent afterwards and no thread is left.
  virtual void shutdown() {}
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
