// Start-up against the web engine's floor: the shell beside a bare WebKitGTK program
// (startup_bare_webkit) showing the same page through a custom scheme. Each run starts the program
// fresh and ends when a window on the X display takes the title the page sets in its
// DOMContentLoaded handler; the run's process tree's CPU time is read at that moment. Runs are
// interleaved (which program goes first rotates), cold (a fresh profile: empty data, config and
// cache folders) and warm (the same profile again, with what the cold run left in it).
// Reports medians, the ratio of the medians, and the median of the paired ratios.
//
// Run under Xvfb without a window manager, in a private D-Bus session:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- ./bench_ui_startup --runs=30
// Flags: --runs=N (default 1), --other-shell=PATH (another build of the shell, run beside this
// one), --app-floor (the bare program also as a single-instance GtkApplication), --linger-ms=M (how
// long a cold run stays up after its title, so that state it saves after a delay is there for the
// warm run; default 1200). Other flags (the ones given to every bench) are ignored.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kReadyTitle = "qm-bench-ready";
constexpr auto kRunLimit = std::chrono::seconds(60);

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>loading</title>
<script>
document.addEventListener('DOMContentLoaded', () => { document.title = 'qm-bench-ready'; });
</script></head>
<body><h1>Start-up</h1><p>A page like any other.</p></body></html>
)";

struct Program {
  const char* name;
  std::vector<std::string> argv;
};

struct Sample {
  double ms = 0;
  double cpu_ms = 0;
};

// CPU time (user and system, with that of reaped children) of `root` and every process below it.
double tree_cpu_ms(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> ticks;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    long utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    ticks[static_cast<pid_t>(pid)] = utime + stime + cutime + cstime;
  }
  ::closedir(proc);
  long total = 0;
  for (const auto& [pid, t] : ticks) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += t;
        break;
      }
    }
  }
  return 1000.0 * static_cast<double>(total) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class TitleWatch {
 public:
  TitleWatch() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    root_ = DefaultRootWindow(display_);
    net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSelectInput(display_, root_, SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~TitleWatch() {
    if (display_) XCloseDisplay(display_);
  }
  TitleWatch(const TitleWatch&) = delete;
  TitleWatch& operator=(const TitleWatch&) = delete;

  bool ok() const { return display_ != nullptr; }

  void drain() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // Looks at what arrived without waiting longer than `wait`; true when a window took the title.
  bool ready(std::chrono::milliseconds wait) {
    if (!XPending(display_)) {
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(wait.count()));
    }
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == CreateNotify && event.xcreatewindow.parent == root_) {
        // The title may already be set by the time we listen: look once after selecting. A
        // short-lived window may be gone already; Xlib's default answer to that ends the bench.
        XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XSelectInput(display_, event.xcreatewindow.window, PropertyChangeMask);
        XSync(display_, False);
        XSetErrorHandler(old);
        if (titled(event.xcreatewindow.window)) return true;
      } else if (event.type == PropertyNotify &&
                 (event.xproperty.atom == net_wm_name_ || event.xproperty.atom == XA_WM_NAME)) {
        if (titled(event.xproperty.window)) return true;
      }
    }
    return false;
  }

 private:
  bool titled(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const int status = XGetWindowProperty(display_, window, net_wm_name_, 0, 256, False, utf8_,
                                          &type, &format, &count, &after, &data);
    XSync(display_, False);
    XSetErrorHandler(old);
    bool match = false;
    if (status == Success && data) {
      match = std::string_view(reinterpret_cast<char*>(data), count) == kReadyTitle;
      XFree(data);
    }
    return match;
  }

  Display* display_;
  Window root_ = 0;
  Atom net_wm_name_ = None;
  Atom utf8_ = None;
};

// Ends the program and everything it started (its process group), and waits until all are gone:
// the next run must not find a running instance.
void end_tree(pid_t pid) {
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (::kill(-pid, 0) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
  while (::kill(-pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::optional<Sample> run_once(TitleWatch& watch, const Program& program, const fs::path& home,
                               const fs::path& site, std::chrono::milliseconds linger) {
  // An empty profile is still three folders, as on any desktop.
  for (const char* folder : {"data", "config", "cache"}) fs::create_directories(home / folder);
  watch.drain();
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("QUILLMAR_DESKTOP_ROOT", site.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  std::optional<Sample> sample;
  while (Clock::now() - start < kRunLimit) {
    if (watch.ready(std::chrono::milliseconds(20))) {
      const auto at = Clock::now();
      sample =
          Sample{std::chrono::duration<double, std::milli>(at - start).count(), tree_cpu_ms(pid)};
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "%s exited before its page was ready (status %d)\n", program.name,
                   status);
      return std::nullopt;
    }
  }
  if (sample) std::this_thread::sleep_for(linger);
  end_tree(pid);
  if (!sample) std::fprintf(stderr, "%s: no ready window within the limit\n", program.name);
  return sample;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One program's samples of one mode, run i of each program paired with run i of the others.
using Series = std::vector<std::vector<Sample>>;

void report(const char* mode, const std::vector<Program>& programs, const Series& series) {
  const std::size_t bare = programs.size() - 1;  // the floor is the last program
  for (std::size_t p = 0; p < bare; ++p) {
    std::vector<double> ms, bare_ms, cpu, bare_cpu, paired, paired_cpu;
    for (std::size_t i = 0; i < series[p].size(); ++i) {
      const Sample& a = series[p][i];
      const Sample& b = series[bare][i];
      ms.push_back(a.ms);
      bare_ms.push_back(b.ms);
      cpu.push_back(a.cpu_ms);
      bare_cpu.push_back(b.cpu_ms);
      paired.push_back(a.ms / b.ms);
      if (b.cpu_ms > 0) paired_cpu.push_back(a.cpu_ms / b.cpu_ms);
    }
    const auto [lo, hi] = std::minmax_element(paired.begin(), paired.end());
    std::printf(
        "%-5s %-8s ready %7.1f ms  bare %7.1f ms  ratio of medians %.3f  paired median %.3f "
        "(%.3f..%.3f)\n",
        mode, programs[p].name, median(ms), median(bare_ms), median(ms) / median(bare_ms),
        median(paired), *lo, *hi);
    std::printf(
        "%-5s %-8s cpu   %7.1f ms  bare %7.1f ms  ratio of medians %.3f  paired median %.3f\n",
        mode, programs[p].name, median(cpu), median(bare_cpu),
        median(bare_cpu) > 0 ? median(cpu) / median(bare_cpu) : 0.0, median(paired_cpu));
  }
}

std::optional<long> flag_value(std::string_view arg, std::string_view name) {
  if (!arg.starts_with(name)) return std::nullopt;
  return std::strtol(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 1;
  long linger_ms = 1200;
  std::optional<std::string> other_shell;
  bool app_floor = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = flag_value(arg, "--runs=")) runs = std::max(1L, *v);
    if (auto v = flag_value(arg, "--linger-ms=")) linger_ms = std::max(0L, *v);
    if (arg.starts_with("--other-shell=")) other_shell = std::string(arg.substr(14));
    if (arg == "--app-floor") app_floor = true;
  }
  ::signal(SIGPIPE, SIG_IGN);
  TitleWatch watch;
  if (!watch.ok()) {
    std::fprintf(stderr, "bench_ui_startup: no X display\n");
    return 1;
  }

  char pattern[] = "/tmp/qm-bench-startup-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path work(pattern);
  const fs::path site = work / "site" / "app";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << kPage;

  // Another build of the shell (--other-shell=PATH) runs beside this one, so that two trees are
  // compared in the same runs. The bare program comes last.
  std::vector<Program> programs{{"shell", {QM_SHELL_PROGRAM}}};
  if (other_shell) programs.push_back({"other", {*other_shell}});
  if (app_floor)
    programs.push_back({"bare-app", {QM_BARE_PROGRAM, "--application", site.string()}});
  programs.push_back({"bare", {QM_BARE_PROGRAM, site.string()}});
  const std::size_t count = programs.size();
  const std::chrono::milliseconds linger(linger_ms);

  int status = 0;
  // Libraries and programs into the page cache before anything is timed.
  for (const Program& p : programs) {
    const fs::path home = work / "warmup";
    if (!run_once(watch, p, home, site, std::chrono::milliseconds(0))) status = 1;
    fs::remove_all(home);
  }

  Series cold(count), warm(count);
  for (long i = 0; status == 0 && i < runs; ++i) {
    // Each run starts with another program, so none is always first after a pause.
    std::vector<std::size_t> order(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = (k + static_cast<std::size_t>(i)) % count;
    std::vector<fs::path> homes;
    for (std::size_t k = 0; k < count; ++k)
      homes.push_back(work / ("home-" + std::to_string(i) + "-" + std::to_string(k)));
    for (auto [mode, series, wait] : {std::tuple{"cold", &cold, linger},
                                      std::tuple{"warm", &warm, std::chrono::milliseconds(0)}}) {
      for (std::size_t k : order) {
        auto sample = run_once(watch, programs[k], homes[k], site, wait);
        if (!sample) {
          status = 1;
          break;
        }
        (*series)[k].push_back(*sample);
        std::fprintf(stderr, "run %ld %s %s: %.1f ms, cpu %.0f ms\n", i, mode, programs[k].name,
                     sample->ms, sample->cpu_ms);
      }
      if (status) break;
    }
    for (const auto& home : homes) fs::remove_all(home);
  }
  fs::remove_all(work);
  if (status) {
    std::fprintf(stderr, "bench_ui_startup: ERROR OCCURRED: a run did not reach its page\n");
    return 1;
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "start-up to the page's DOMContentLoaded title, %ld interleaved runs each; load %.2f %.2f "
      "%.2f on %ld cores\n",
      runs, load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
  report("cold", programs, cold);
  report("warm", programs, warm);
  return 0;
}
