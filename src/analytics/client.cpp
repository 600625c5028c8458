#include "analytics/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace analytics {
namespace {

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count; // the answer's body is not read
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
  return cancelled && cancelled() ? 1 : 0;
}

} // namespace

core::Status post_message(const Request& request, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancelled) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return core::err("cannot start an HTTP request");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:"); // no 100-continue round trip
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl, CURLOPT_USERNAME, request.write_key.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return core::err(curl_easy_strerror(rc));
  if (status >= 400 && status <= 599) return core::err(fmt::format("status {}", status));
  return {};
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), anonymous_id_(new_anonymous_id()),
      // The kernel does not change under a running program.
      os_version_(options_.os_version ? options_.os_version() : "Unknown") {
  sender_ = std::thread([this] { run(); });
}

Client::~Client() {
  shutdown();
}

void Client::track_event(const std::string& name, const shell::Json& properties) {
  // Never fails its caller, whatever the properties hold: an event that cannot be written is
  // one more dropped message.
  try {
    auto user = options_.user_id ? options_.user_id() : std::nullopt;
    enqueue({"/v1/track", track_body(user, anonymous_id_, name, properties,
                                     {options_.app_version, os_version_})});
  } catch (const std::exception&) {
    std::lock_guard lock(mutex_);
    ++dropped_;
  }
}

void Client::identify(const std::string& user_id) {
  enqueue({"/v1/identify", identify_body(user_id, anonymous_id_)});
}

void Client::enqueue(Message message) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ++dropped_;
      return;
    }
    if (message.body.size() > options_.capacity_bytes) {
      ++dropped_;
      return;
    }
    while (!queue_.empty() && (queue_.size() >= options_.capacity ||
                               queued_bytes_ + message.body.size() > options_.capacity_bytes)) {
      queued_bytes_ -= queue_.front().body.size();
      queue_.pop_front();
      ++dropped_;
    }
    queued_bytes_ += message.body.size();
    queue_.push_back(std::move(message));
  }
  cv_.notify_one();
}

std::uint64_t Client::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Client::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !sender_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

void Client::run() {
  const std::function<bool()> cancelled = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  for (;;) {
    Message message;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        dropped_ += queue_.size();
        queue_.clear();
        queued_bytes_ = 0;
        return;
      }
      message = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= message.body.size();
    }
    if (!destination_) destination_ = options_.destination ? options_.destination() : Destination{};
    // An undelivered message is lost: no retry, no log line.
    auto outcome = post_message(
        {destination_->base_url + message.path, destination_->write_key, std::move(message.body)},
        options_.timeout, cancelled);
    if (options_.on_outcome) options_.on_outcome(outcome);
  }
}

} // namespace analytics
