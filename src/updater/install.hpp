#pragma once
// Starting an unpacked installer, and the folders the packages are unpacked into.
#include "core/fd.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// <XDG_CACHE_HOME or ~/.cache>/<identifier>/updates; nothing without a home folder.
std::optional<std::filesystem::path> default_cache_dir(std::string_view identifier);

// A work folder and the lock on it: while any process holds the lock (the installer inherits
// it), the folder is in use and stays.
struct WorkDir {
  std::filesystem::path path;
  core::UniqueFd lock;
};

// A new private folder (0700) below `cache_dir` (made private itself when missing), locked.
core::Result<WorkDir> make_work_dir(const std::filesystem::path& cache_dir);

// Removes what earlier runs left below `cache_dir`, except folders whose lock is still held (an
// installer that still runs from them); failures are only logged.
void remove_leftovers(const std::filesystem::path& cache_dir);

// The arguments handed on to the installer: only the environment and updater options (a start
// by deep link carries the sign-in token among its arguments).
std::vector<std::string> forwarded_args(const std::vector<std::string>& args);

// An installer made ready to start: its process exists, detached (a session of its own whose
// parent is not this program, standard streams on /dev/null, in the installer's folder, no
// descriptor of ours inherited but `keep_fd`), and waits for launch() before it runs anything.
// What can fail before the exec has failed by then, so a program can let go of everything it
// holds and only then start the installer. Dropped unlaunched, the waiting process just ends.
class PreparedInstaller {
public:
  // `keep_fd`: a descriptor the installer inherits (the work folder's lock), or -1.
  static core::Result<PreparedInstaller> prepare(const std::filesystem::path& installer,
                                                 const std::vector<std::string>& args,
                                                 int keep_fd = -1);
  PreparedInstaller(PreparedInstaller&&) = default;
  PreparedInstaller& operator=(PreparedInstaller&&) = default;
  ~PreparedInstaller() = default;

  // Runs the installer; an error when its exec fails. Once.
  core::Status launch();

private:
  PreparedInstaller(std::string path, core::UniqueFd gate, core::UniqueFd report)
      : path_(std::move(path)), gate_(std::move(gate)), report_(std::move(report)) {}

  std::string path_;
  core::UniqueFd gate_;   // a byte written here starts it; closed unwritten, it ends
  core::UniqueFd report_; // end of file: the exec succeeded; else its errno
};

// prepare() and launch() at once.
core::Status start_installer(const std::filesystem::path& installer,
                             const std::vector<std::string>& args);

} // namespace updater
