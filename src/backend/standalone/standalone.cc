#include "backend/standalone/standalone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/log/log.h"
#include "core/env.h"
#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"

namespace backend::standalone {
namespace fs = std::filesystem;
namespace {

// Content of a file; nullopt when it does not exist.
core::Result<std::optional<std::string>> ReadOptional(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Fail(core::Errorf("open %s: %s", p.string(), std::strerror(errno)));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  return std::optional<std::string>(buf.str());
}

core::Status WriteFile0600(const fs::path& p, std::string_view content) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::Errorf("open %s: %s", p.string(), std::strerror(errno)));
  fchmod(fd, 0600);
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int err = errno;
  close(fd);
  if (!ok) return core::Fail(core::Errorf("write %s: %s", p.string(), std::strerror(err)));
  return {};
}

core::Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail(core::Errorf("find executable: %s", ec.message()));
  return p;
}

core::Result<std::string> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::Errorf("get free port: %s", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    return core::Fail(core::Errorf("get free port: %s", std::strerror(err)));
  }
  close(fd);
  return ":" + std::to_string(ntohs(addr.sin_port));
}

core::Result<std::string> ExecutableFromManifest(const fs::path& manifest) {
  auto content = ReadOptional(manifest);
  if (!content) return core::Fail(content.error());
  if (!*content) return core::Fail(core::Errorf("open %s: no such file or directory", manifest.string()));
  auto doc = core::json::Parse(**content);
  if (!doc) return core::Fail(doc.error());
  const core::json::Value* exe = doc->Find("executable");
  if (!exe || !exe->IsString() || exe->AsString().empty()) {
    return core::Fail(core::Errorf("plugin.json is missing: %s", "executable"));
  }
  return exe->AsString();
}

// The file a path names, by device and inode: two paths (a copy's, a hard
// link's, a process's /proc/<pid>/exe) name the same file when these match.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> FileIdOf(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The real user ID of a process, from the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> ProcessUid(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (fields >> uid) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

// Other processes of this user that run the file `exe`. Processes the user
// may not look into are not this user's and are left out.
core::Result<std::vector<pid_t>> ProcessesRunning(const FileId& exe) {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  const uid_t uid = getuid();
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return core::Fail(core::Errorf("open /proc: %s", ec.message()));
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    if (ProcessUid(entry.path()) != uid) continue;
    if (FileIdOf(entry.path() / "exe") != exe) continue;
    out.push_back(pid);
  }
  return out;
}

std::atomic<int> g_signal_pipe{-1};
void OnStopSignal(int) {
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    char c = 1;
    ssize_t ignored = write(fd, &c, 1);
    (void)ignored;
  }
}

// The local time now in the strftime `format` (at most 31 bytes long).
std::string LocalTimeStamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, format, &tm);
  return std::string(stamp, n);
}

}  // namespace

void PlainLog(std::string_view text) {
  std::string line = LocalTimeStamp("%Y/%m/%d %H:%M:%S") + " " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string AddressVariable(std::string_view plugin_id) {
  std::string v = "VT_PLUGIN_GRPC_ADDRESS_";
  for (char c : plugin_id) v.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return v;
}

core::Result<ServerSettings> FindServerSettings(std::string_view plugin_id) {
  auto exe = ExecutablePath();
  if (!exe) return core::Fail(exe.error());
  const fs::path exe_dir = exe->parent_path();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return core::Fail(core::Errorf("get working directory: %s", ec.message()));
  if (cwd.filename() == "pkg") cwd = cwd.parent_path();
  ServerSettings s;
  s.dir = exe_dir.string();
  for (const fs::path& candidate : {*exe, *exe / "dist", exe_dir, exe_dir / "dist", cwd / "dist", cwd}) {
    if (fs::exists(candidate / "plugin.json", ec)) {
      s.dir = candidate.string();
      break;
    }
  }
  if (auto v = core::LookupEnv(AddressVariable(plugin_id))) {
    s.address = *v;
  } else {
    auto port = FreePort();
    if (!port) return core::Fail(port.error());
    s.address = *port;
  }
  s.enabled = true;
  return s;
}

ServerSettings ServerCheck(std::string_view plugin_id) {
  auto s = FindServerSettings(plugin_id);
  if (!s) {
    PlainLog(core::Sprintf("Error: %s", s.error().Text()));
    return {};
  }
  return *s;
}

core::Result<ClientSettings> FindClientSettings(std::string_view plugin_id, std::string_view exe_dir) {
  ClientSettings c;
  if (auto v = core::LookupEnv(AddressVariable(plugin_id))) {
    c.address = *v;
  } else {
    auto content = ReadOptional(fs::path(exe_dir) / kAddressFile);
    if (!content) return core::Fail(core::Errorf("read standalone file: %w", content.error()));
    if (*content) c.address = std::string(core::TrimAsciiSpace(**content));
  }
  if (c.address.empty()) return core::Fail(kAddressEmpty);
  auto pid_text = ReadOptional(fs::path(exe_dir) / kPidFile);
  if (!pid_text) return core::Fail(core::Errorf("read pid file: %w", pid_text.error()));
  if (*pid_text) {
    std::string t(core::TrimAsciiSpace(**pid_text));
    if (!t.empty()) {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (errno != 0 || *end != '\0' || v < 0 || v > INT32_MAX) {
        return core::Fail(core::Errorf(
            "could not parse pid: %w", core::Error(core::Sprintf("%q is not a process ID", t))));
      }
      c.pid = static_cast<pid_t>(v);
    }
  }
  if (c.pid == 0 || kill(c.pid, 0) != 0) return core::Fail("standalone server is not running");
  c.enabled = true;
  return c;
}

ClientSettings ClientCheck(std::string_view plugin_id, const log::LoggerPtr& logger) {
  auto exe = ExecutablePath();
  core::Result<ClientSettings> c =
      exe ? FindClientSettings(plugin_id, exe->parent_path().string()) : core::Result<ClientSettings>(core::Fail(exe.error()));
  if (!c) {
    const std::string reason = c.error().Text();
    logger->Log(reason == kAddressEmpty ? log::Level::kDebug : log::Level::kWarn,
                "Standalone client mode not enabled", {"reason", reason});
    return {};
  }
  return *c;
}

void CleanupProcesses(const std::string& dir) {
  try {
    auto name = ExecutableFromManifest(fs::path(dir) / "plugin.json");
    if (!name) {
      auto nested = ExecutableFromManifest(fs::path(dir) / "datasource" / "plugin.json");
      if (nested) {
        if (nested->rfind("../", 0) != 0) {
          name = core::Fail("datasource should reference executable in root folder");
        } else {
          name = nested->substr(3);
        }
      }
    }
    if (!name) {
      std::fputs("missing executable in plugin.json (standalone)", stdout);
      std::fflush(stdout);
      return;
    }
    // Only copies of this very file count: a program of the same name in
    // another directory (another build, another plugin folder) is not ours,
    // nor is one of another user.
    const fs::path exe = fs::path(dir) / *name;
    std::optional<FileId> id = FileIdOf(exe);
    core::Result<std::vector<pid_t>> pids =
        id ? ProcessesRunning(*id)
           : core::Result<std::vector<pid_t>>(core::Fail(core::Errorf("stat %s: %s", exe.string(), std::strerror(errno))));
    if (!pids) {
      std::fputs(core::Sprintf("error finding processes: %s (%s)", pids.error().Text(), *name).c_str(), stdout);
      std::fflush(stdout);
      return;
    }
    for (pid_t pid : *pids) {
      PlainLog(core::Sprintf("Killing process: %d", static_cast<int64_t>(pid)));
      if (kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        PlainLog(core::Sprintf("Error: %s", std::string(std::strerror(errno))));
      }
    }
  } catch (const std::exception& e) {
    std::fputs((std::string("Error finding processes") + e.what()).c_str(), stdout);
    std::fflush(stdout);
  }
}

core::Status GracefulStandaloneServe(const ServeOpts& opts, const std::string& address, const std::string& dir) {
  if (address.empty()) return core::Fail("standalone address must be specified");
  if (dir.empty()) return core::Fail("directory must be specified");
  const auto& logger = log::Default();
  logger->Info("Creating standalone address and pid files", {"dir", dir});
  const fs::path address_file = fs::path(dir) / kAddressFile;
  const fs::path pid_file = fs::path(dir) / kPidFile;
  if (auto st = WriteFile0600(address_file, address); !st) {
    return core::Fail(core::Errorf("create standalone address file: %w", st.error()));
  }
  if (auto st = WriteFile0600(pid_file, std::to_string(getpid())); !st) {
    std::error_code ec;
    fs::remove(address_file, ec);
    return core::Fail(core::Errorf("create standalone pid file: %w", st.error()));
  }
  struct Cleanup {
    const fs::path& a;
    const fs::path& p;
    const std::string& dir;
    ~Cleanup() {
      const auto& logger = log::Default();
      logger->Info("Cleaning up standalone address and pid files");
      std::error_code ec;
      if (!fs::remove(a, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        logger->Error("Error while cleaning up standalone address file", {"error", ec.message()});
      }
      ec.clear();
      if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        logger->Error("Error while cleaning up standalone pid file", {"error", ec.message()});
      }
      CleanupProcesses(dir);
    }
  } cleanup{address_file, pid_file, dir};

  // The stop signals are caught before anything else runs, so that one sent
  // as soon as the server is announced still stops it cleanly. Each of them
  // would otherwise end the process with the files left behind.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Errorf("signal pipe: %s", std::strerror(errno)));
  g_signal_pipe.store(fds[1]);
  static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct SignalScope {
    int fds[2];
    struct sigaction old[std::size(kStopSignals)]{};
    ~SignalScope() {
      for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &old[i], nullptr);
      g_signal_pipe.store(-1);
      close(fds[0]);
      close(fds[1]);
    }
  } signals{{fds[0], fds[1]}};
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &sa, &signals.old[i]);

  CleanupProcesses(dir);

  std::vector<PluginService> services = GRPCServeOpts(opts);
  grpc::ServerBuilder builder;
  ApplyServerOptions(builder, opts.grpc_settings);
  std::vector<std::string> capabilities;
  for (auto& s : services) {
    builder.RegisterService(s.service.get());
    capabilities.push_back(s.name == "resource" ? std::string("resources") : s.name);
  }
  logger->Debug("Standalone plugin server", {"capabilities", capabilities});

  // ":port" means the loopback interface: the debug server carries the data
  // source's secrets in its calls and is not meant for other machines.
  std::string listen = address;
  if (!listen.empty() && listen[0] == ':') listen = "127.0.0.1" + listen;
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return core::Fail(core::Errorf("listen tcp %s: cannot listen on the address", address));

  std::atomic<bool> stopping{false};
  std::thread watcher([&] {
    char c;
    while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (!stopping.exchange(true)) server->Shutdown(std::chrono::system_clock::now());
  });
  server->Wait();
  if (!stopping.exchange(true)) {
    char c = 0;
    ssize_t ignored = write(fds[1], &c, 1);
    (void)ignored;
  }
  watcher.join();
  logger->Debug("Plugin server exited");
  return {};
}

void RunDummyLocator(const std::string& address) {
  std::string line = core::Sprintf("1|2|tcp|%s|grpc\n", address);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::string status =
        core::Sprintf("[%s] using address: %s\n", LocalTimeStamp("%Y-%m-%d %H:%M:%S"), address);
    std::fwrite(status.data(), 1, status.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace backend::standalone
