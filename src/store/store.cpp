#include "store/store.hpp"

#include "core/fd.hpp"
#include "core/file.hpp"
#include "core/json_reader.hpp"
#include "core/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

namespace store {

namespace {

namespace fs = std::filesystem;

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct Parsed {
  std::map<std::string, Json> values;
  std::set<std::string> duplicated;
};

// The whole file as one object; a member given twice at the top keeps the last value (as any
// reader of such a file would), one given twice deeper marks its top-level key.
core::Result<Parsed> parse_file(const std::string& text) {
  Parsed out;
  std::string top_key;
  Json doc;
  try {
    doc = core::json::parse_visiting(
        text,
        [&](int depth, const std::string& key, bool repeated) {
          if (depth == 1) {
            top_key = key;
            out.duplicated.erase(key); // the last occurrence is the one kept
          } else if (repeated) {
            out.duplicated.insert(top_key);
          }
        },
        kMaxNesting);
  } catch (const Json::exception& e) {
    return core::err(std::string("Failed to deserialize store. ") + e.what());
  }
  if (!doc.is_object())
    return core::err("Failed to deserialize store. " + core::json::invalid_type(doc, "a map").text);
  for (auto& [k, v] : doc.items())
    out.values.emplace(k, std::move(v));
  return out;
}

// What reading the store file found.
struct FileRead {
  enum Kind { Missing, Content, Damaged } kind = Missing;
  std::string text; // the content, or what is wrong with the file
};

// The file's bytes, read only from a regular file of at most kMaxFileSize bytes: a link is not
// followed, and a FIFO, a device or an oversized file is damage, never read (any of them could
// hang the start or fill the memory). An error when the file is there but cannot be read.
core::Result<FileRead> read_file(const Store::FileOps& files, const fs::path& path) {
  auto read = files.read(path);
  if (!read) return std::move(read).take_error();
  auto damaged = [&](std::string what) {
    return FileRead{FileRead::Damaged, path.string() + what};
  };
  switch (read->kind) {
  case core::FileKind::Missing:
    return FileRead{};
  case core::FileKind::Content:
    return FileRead{FileRead::Content, std::move(read->text)};
  case core::FileKind::Link:
    return damaged(" is a symbolic link");
  case core::FileKind::Socket:
    return damaged(" is a socket");
  case core::FileKind::Folder:
    // A folder in its place is the user's, not damage: kept where it is, and never saved over.
    return core::err("reading " + path.string() + ": " + core::errno_message(EISDIR));
  case core::FileKind::NotRegular:
    return damaged(" is not a regular file");
  case core::FileKind::TooLarge:
    return damaged(fmt::format(" is larger than {} bytes", kMaxFileSize));
  }
  return damaged(" is not a regular file");
}

// What a load found, read and parsed without the values' lock.
struct Loaded {
  core::Status status;
  Parsed parsed;
  std::optional<std::string> refused; // why no save may replace the file
};

// The file read and parsed; an unreadable one is moved aside, or saves are refused.
Loaded load_file(const Store::FileOps& files, const fs::path& file) {
  Loaded out;
  auto content = read_file(files, file);
  if (!content) {
    // Unreadable for a reason other than absence: what it holds is unknown, so it must not be
    // saved over.
    out.refused = content.error();
    out.status = core::err(content.error());
    return out;
  }
  if (content->kind == FileRead::Missing) {
    out.status = core::err("reading " + file.string() + ": no such file");
    return out;
  }
  core::Result<Parsed> parsed = core::err(content->text);
  if (content->kind == FileRead::Content) parsed = parse_file(content->text);
  if (parsed) {
    out.parsed = std::move(parsed).value();
    return out;
  }
  fs::path bad = file;
  bad += ".bad";
  if (::rename(file.c_str(), bad.c_str()) != 0) {
    out.refused = core::errno_text("keeping the unreadable " + file.string() + " aside");
    out.status = core::err(parsed.error() + " (" + *out.refused + ")");
  } else {
    out.status = core::err(parsed.error() + " (kept as " + bad.string() + ")");
  }
  return out;
}

} // namespace

Store::Store(std::optional<std::filesystem::path> dir, ChangeSink on_change, FileOps files)
    : dir_(std::move(dir)), on_change_(std::move(on_change)), files_(std::move(files)) {
  if (!files_.read)
    files_.read = [](const fs::path& file) { return core::read_bounded(file, kMaxFileSize); };
  if (!files_.replace)
    files_.replace = [](const fs::path& file, std::string_view text) {
      return core::replace_file(file, text);
    };
}

std::optional<std::filesystem::path> Store::path() const {
  if (!dir_) return std::nullopt;
  return *dir_ / kFileName;
}

core::Status Store::load() {
  auto file = path();
  if (!file) return core::err("no application data folder");
  std::lock_guard turn(file_mutex_);
  {
    std::lock_guard lock(mutex_);
    inserted_during_load_.emplace();
  }
  Loaded loaded = load_file(files_, *file);
  std::lock_guard lock(mutex_);
  if (loaded.refused) save_refused_ = std::move(loaded.refused);
  for (auto& [k, v] : loaded.parsed.values) {
    // A key inserted while the file was read holds the newer value.
    if (inserted_during_load_->count(k)) continue;
    values_[k] = std::move(v);
    if (loaded.parsed.duplicated.count(k))
      duplicated_.insert(k);
    else
      duplicated_.erase(k);
  }
  inserted_during_load_.reset();
  return loaded.status;
}

core::Result<std::optional<Json>> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (duplicated_.count(key))
    return core::err(fmt::format("the stored `{}` gives a member twice", key));
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<Json>{};
  return std::optional<Json>{it->second};
}

core::Status Store::insert(const std::string& key, Json value) {
  std::lock_guard order(change_order_mutex_);
  std::string payload;
  {
    std::lock_guard lock(mutex_);
    auto old = values_.find(key);
    if (old == values_.end() || old->second != value) changed_ = true;
    // Built by hand: the payload's keys go out in this order, not sorted.
    payload = fmt::format(R"({{"path":{},"key":{},"value":{}}})", json_text(kFileName),
                          json_text(key), json_text(value));
    if (inserted_during_load_) inserted_during_load_->insert(key);
    values_[key] = std::move(value);
    duplicated_.erase(key);
  }
  if (!on_change_) return {};
  return on_change_(payload);
}

std::string Store::text_locked() const {
  Json doc = Json::object();
  for (const auto& [k, v] : values_)
    doc[k] = v;
  return json_text(doc);
}

std::string Store::text() const {
  std::lock_guard lock(mutex_);
  return text_locked();
}

core::Status Store::save() {
  auto file = path();
  if (!file) return core::err("no application data folder");
  std::lock_guard turn(file_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (save_refused_)
      return core::err("not saving over a file that could not be read: " + *save_refused_);
    if (!changed_) return {};
    text = text_locked();
    // Cleared before the write: a change made while it is under way sets it again, so the next
    // save writes that change.
    changed_ = false;
  }
  auto failed = [&](std::string error) -> core::Status {
    std::lock_guard lock(mutex_);
    changed_ = true;
    return core::err(std::move(error));
  };
  if (auto e = core::make_private_dir(*dir_)) return failed(*e);
  if (auto e = files_.replace(*file, text)) return failed(e->text());
  return {};
}

Autosave::Autosave(std::shared_ptr<Store> store, std::chrono::milliseconds period,
                   std::function<void(const core::Status&)> after_save)
    : store_(std::move(store)), period_(period), after_save_(std::move(after_save)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      auto status = store_->save();
      if (after_save_) after_save_(status);
      lock.lock();
      cv_.wait_for(lock, period_, [this] { return stopping_; });
    }
  });
}

Autosave::~Autosave() {
  stop();
}

void Autosave::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

core::Status Autosave::stop_and_save() {
  stop();
  return store_->save();
}

bool Autosave::running() const {
  std::lock_guard lock(mutex_);
  return !stopping_;
}

} // namespace store
