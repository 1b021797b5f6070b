// Start-up time and idle memory of the desktop program against a bare GTK + WebKit window.
//
// Each program is started --runs times, the two taking turns, each time with a fresh HOME of its
// own (XDG folders inside) and the caller's DISPLAY and session bus; run it inside
// tools/desktop_session.sh. Start-up is the time from the program's main to its page's first
// script, as the program itself reports it on standard error (or output). Idle memory is the Pss
// (and Rss) of the program and all its descendants --idle-seconds after the start. Idle CPU is
// the processor time the program and its descendants use from ten seconds after the start-up line
// to the memory reading, in seconds a minute; the program's window is shown and its page holds
// enough markets for its content to scroll.
//
//   bench_startup_memory [--runs N] [--idle-seconds S] [--program PATH] [--bare PATH]
//                        [--big-state]
//
// Without --program only the bare window is measured. --big-state adds a third subject: the
// program with the state.json of a player with 20 markets of 20,000 price rows (about 68 MB).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int runs = 5;
  int idle_seconds = 60;
  std::optional<fs::path> program;
  fs::path bare;
  bool big_state = false;
};

struct Subject {
  std::string name;
  fs::path path;
  // The start-up line holds this text, then "after N ms".
  std::string marker;
  bool is_program = false;
  bool big_state = false;
};

struct Sample {
  double startup_ms = 0;
  double pss_mib = 0;
  double rss_mib = 0;
  double cpu_s_per_min = 0;
};

// The real program must neither meet a first run nor reach the network: every address points at
// the discard port of the loopback, where nothing listens.
constexpr const char* kQuietState = R"({
  "settings": {
    "share": true,
    "paths": [],
    "staging": false,
    "auto_update": false,
    "site_url": "http://127.0.0.1:9/",
    "ingest_url": "http://127.0.0.1:9/",
    "prices_url": "http://127.0.0.1:9/"
  },
  "account": null,
  "uploads": {},
  "markets_etag": null,
  "markets": {},
  "last_download": null
})";

// Enough downloaded markets for the page's content to be taller than the window, so that the
// idle CPU is that of a page that scrolls.
std::string scrolling_state() {
  std::string markets;
  for (int i = 0; i < 16; ++i) {
    markets += fmt::format(
        R"({}"EU-Realm{}-Alliance": {{"path": "eu/{}.json", "etag": null, "fetched_at": 1797422400,
      "prices": {{"key": "EU-Realm{}-Alliance", "generated": 1797422400, "rows": []}}}})",
        i == 0 ? "" : ",\n    ", i, i, i);
  }
  std::string state = kQuietState;
  const std::string empty = R"("markets": {})";
  state.replace(state.find(empty), empty.size(),
                fmt::format("\"markets\": {{\n    {}\n  }}", markets));
  return state;
}

// Processor time (user and system) of these processes in seconds, from fields 14 and 15 of
// /proc/<pid>/stat.
double cpu_seconds(const std::set<pid_t>& pids) {
  long long ticks = 0;
  for (pid_t pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields 3 to 13, then utime and stime.
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    long long user = 0;
    long long system = 0;
    if (rest >> user >> system) ticks += user + system;
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

constexpr const char* kDataFolder = "app.tallowmarch.Tallowmarch";
constexpr auto kStartupTimeout = 60s;
constexpr auto kStopGrace = 3s;

[[noreturn]] void usage(const char* self, const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", self, problem.c_str());
  std::fprintf(stderr,
               "usage: %s [--runs N] [--idle-seconds S] [--program PATH] [--bare PATH] "
               "[--big-state]\n",
               self);
  std::exit(2);
}

int positive(const char* self, std::string_view option, const char* text, int minimum) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < minimum || value > 100000) {
    usage(self, fmt::format("{} needs a whole number of at least {}", option, minimum));
  }
  return static_cast<int>(value);
}

Options parse(int argc, char** argv) {
  Options options;
  options.bare = fs::read_symlink("/proc/self/exe").parent_path() / "bench_bare_window";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") usage(argv[0], "");
    if (arg == "--big-state") {
      options.big_state = true;
      continue;
    }
    if (i + 1 >= argc) usage(argv[0], fmt::format("{} needs a value", arg));
    const char* value = argv[++i];
    if (arg == "--runs") {
      options.runs = positive(argv[0], arg, value, 1);
    } else if (arg == "--idle-seconds") {
      options.idle_seconds = positive(argv[0], arg, value, 0);
    } else if (arg == "--program") {
      options.program = value;
    } else if (arg == "--bare") {
      options.bare = value;
    } else {
      usage(argv[0], fmt::format("unknown option {}", arg));
    }
  }
  return options;
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The quiet state with the price tables of 20 markets of 20,000 rows, as the program writes them
// (about 68 MB). Made once per run of the benchmark.
const std::string& big_state() {
  static const std::string text = [] {
    constexpr long kNow = 1'750'000'000;
    std::string markets;
    for (int m = 0; m < 20; ++m) {
      fmt::format_to(std::back_inserter(markets),
                     "{}\n    \"EU-Realm{}-Horde\": {{\n      \"path\": \"eu/realm{}.json\",\n"
                     "      \"etag\": \"\\\"0123456789abcdef\\\"\",\n      \"fetched_at\": {},\n"
                     "      \"prices\": {{\n        \"key\": \"EU-Realm{}-Horde\",\n"
                     "        \"generated\": {},\n        \"rows\": [",
                     m ? "," : "", m, m, kNow, m, kNow - m);
      for (int r = 0; r < 20'000; ++r) {
        fmt::format_to(std::back_inserter(markets),
                       "{}\n          {{\n            \"key\": \"{}\",\n"
                       "            \"value\": {},\n            \"min\": 1000000,\n"
                       "            \"qty\": {},\n            \"sold_per_day\": {}\n          }}",
                       r ? "," : "", 10'000 + r * 7, 1'234'567 + r, r % 300, 0.01 * (r % 1000));
      }
      markets += "\n        ]\n      }\n    }";
    }
    std::string text = kQuietState;
    const std::string empty = "\"markets\": {}";
    text.replace(text.find(empty), empty.size(), "\"markets\": {" + markets + "\n  }");
    return text;
  }();
  return text;
}

// A fresh HOME with its XDG folders, removed with the object.
class ScratchHome {
 public:
  ScratchHome() {
    std::string pattern = (fs::temp_directory_path() / "tallowmarch-bench.XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = pattern;
    for (const auto& dir : {config(), data(), cache(), state()}) fs::create_directories(dir);
  }
  ~ScratchHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  fs::path home() const { return root_ / "home"; }
  fs::path config() const { return home() / ".config"; }
  fs::path data() const { return home() / ".local" / "share"; }
  fs::path cache() const { return home() / ".cache"; }
  fs::path state() const { return home() / ".local" / "state"; }

 private:
  fs::path root_;
};

// What the program's environment changes from this one's.
std::map<std::string, std::optional<std::string>> environment_for(const ScratchHome& home) {
  return {
      {"HOME", home.home().string()},
      {"XDG_CONFIG_HOME", home.config().string()},
      {"XDG_DATA_HOME", home.data().string()},
      {"XDG_CACHE_HOME", home.cache().string()},
      {"XDG_STATE_HOME", home.state().string()},
      {"TALLOWMARCH_LOG", "debug"},
  };
}

struct ProcInfo {
  pid_t parent = 0;
  pid_t session = 0;
};

// Fields 4 and 6 of /proc/<pid>/stat, read after the command name's closing parenthesis.
std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  ProcInfo info;
  pid_t group = 0;
  if (!(rest >> state >> info.parent >> group >> info.session)) return std::nullopt;
  return info;
}

// The process and every process below it, plus any in its session that lost its parent.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, ProcInfo> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (auto info = proc_info(pid)) all[pid] = *info;
  }
  std::set<pid_t> tree = {root};
  for (const auto& [pid, info] : all) {
    if (info.session == root) tree.insert(pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (tree.contains(info.parent) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// Pss and Rss of one process in KiB, from smaps_rollup.
std::pair<long, long> memory_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  long pss = 0;
  long rss = 0;
  for (std::string line; std::getline(in, line);) {
    long value = 0;
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &value) == 1) pss = value;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &value) == 1) rss = value;
  }
  return {pss, rss};
}

std::string command_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return fmt::format("{} ({})", name, pid);
}

std::optional<double> startup_ms(const std::string& output, const std::string& marker) {
  const auto at = output.find(marker);
  // Only a whole line is read, so that a number cut by the pipe is never taken.
  if (at == std::string::npos || output.find('\n', at) == std::string::npos) return std::nullopt;
  long long ms = 0;
  if (std::sscanf(output.c_str() + at + marker.size(), " after %lld ms", &ms) != 1) {
    return std::nullopt;
  }
  return static_cast<double>(ms);
}

void signal_all(pid_t group, const std::set<pid_t>& pids, int signal) {
  kill(-group, signal);
  for (pid_t pid : pids) kill(pid, signal);
}

// Ends the program and whatever it started; this process is their subreaper, so every one of
// them is reaped here.
void stop(tallowmarch::test::Child& child) {
  const pid_t root = child.pid();
  signal_all(root, process_tree(root), SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  while (Clock::now() < deadline) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (child.try_wait() && process_tree(root).size() <= 1) return;
    std::this_thread::sleep_for(20ms);
  }
  signal_all(root, process_tree(root), SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  child.try_wait();
}

std::optional<Sample> run_once(const Subject& subject, const Options& options) {
  ScratchHome home;
  if (subject.is_program) {
    write_text(home.data() / kDataFolder / "state.json",
               subject.big_state ? big_state() : scrolling_state());
  }

  const auto started = Clock::now();
  // Wherever the program's log sink writes, the start-up line is seen.
  auto launched = tallowmarch::test::Child::start({.argv = {subject.path.string()},
                                                   .env = environment_for(home),
                                                   .in = tallowmarch::test::Stream::null(),
                                                   .out = tallowmarch::test::Stream::capture(),
                                                   .err = tallowmarch::test::Stream::to_output(),
                                                   .new_session = true});
  if (!launched) {
    std::fprintf(stderr, "%s\n", launched.error().c_str());
    return std::nullopt;
  }
  tallowmarch::test::Child& child = *launched;
  const pid_t pid = child.pid();

  // The pipe is drained for the whole run: a full one would stall the program's logging.
  std::string output;
  std::optional<double> startup;
  const auto idle_end = started + std::chrono::seconds(options.idle_seconds);
  std::optional<Clock::time_point> cpu_from;
  double cpu_at_start = 0;
  bool open_pipe = true;
  bool exited = false;
  while (true) {
    const auto now = Clock::now();
    if (startup && now >= idle_end) break;
    if (startup && !cpu_from &&
        now >= started + std::chrono::milliseconds(static_cast<long>(*startup)) + 10s) {
      cpu_from = now;
      cpu_at_start = cpu_seconds(process_tree(pid));
    }
    if (!startup && now >= started + kStartupTimeout) break;
    if (child.try_wait()) {
      exited = true;
      break;
    }
    if (open_pipe) {
      if (const auto got = child.read(tallowmarch::test::Pipe::Out, 100ms)) {
        if (got->empty()) {
          open_pipe = false;
        } else if (!startup) {
          output += *got;
        }
        if (!startup) startup = startup_ms(output, subject.marker);
      }
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }

  std::optional<Sample> sample;
  if (!startup || exited) {
    std::fprintf(stderr, "%s: %s\n--- its output ---\n%s\n---\n", subject.name.c_str(),
                 exited ? "exited before the measurement" : "no start-up line within 60 s",
                 output.c_str());
  } else {
    sample = Sample{*startup, 0, 0};
    long pss = 0;
    long rss = 0;
    for (pid_t member : process_tree(pid)) {
      const auto [p, r] = memory_kib(member);
      std::fprintf(stderr, "  %-24s Pss %7.1f MiB  Rss %7.1f MiB\n", command_name(member).c_str(),
                   p / 1024.0, r / 1024.0);
      pss += p;
      rss += r;
    }
    sample->pss_mib = pss / 1024.0;
    sample->rss_mib = rss / 1024.0;
    if (cpu_from) {
      const double minutes = std::chrono::duration<double>(Clock::now() - *cpu_from).count() / 60;
      const double used = cpu_seconds(process_tree(pid)) - cpu_at_start;
      if (minutes > 0) sample->cpu_s_per_min = used / minutes;
    }
  }
  stop(child);
  return sample;
}

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
};

Summary summarise(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::string cell(const std::vector<Sample>& samples, double Sample::*field) {
  if (samples.empty()) return "-";
  std::vector<double> values;
  for (const auto& s : samples) values.push_back(s.*field);
  const auto s = summarise(values);
  return fmt::format("{:.1f} [{:.1f}..{:.1f}]", s.median, s.min, s.max);
}

// Each program's median over the bare window's, one column per program.
std::string ratio_header(const std::vector<Subject>& subjects) {
  std::string header;
  for (std::size_t i = 1; i < subjects.size(); ++i) {
    header += fmt::format("{:<24}", subjects[i].name + " / bare");
  }
  return header;
}

std::string ratio_cells(const std::vector<std::vector<Sample>>& samples, double Sample::*field) {
  const auto median = [&](const std::vector<Sample>& runs) {
    std::vector<double> values;
    for (const auto& s : runs) values.push_back(s.*field);
    return summarise(values).median;
  };
  std::string line;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double base = samples[0].empty() ? 0 : median(samples[0]);
    line += base > 0 && !samples[i].empty() ? fmt::format("{:<24.2f}", median(samples[i]) / base)
                                            : fmt::format("{:<24}", "-");
  }
  return line;
}

void report(const std::vector<Subject>& subjects, const std::vector<std::vector<Sample>>& samples,
            const Options& options) {
  std::printf("\n%d run(s) each, memory %d s after start; median [min..max]\n\n", options.runs,
              options.idle_seconds);
  std::string header = fmt::format("{:<16}", "measure");
  for (const auto& s : subjects) header += fmt::format("{:<30}", s.name);
  header += ratio_header(subjects);
  std::printf("%s\n", header.c_str());
  const std::pair<const char*, double Sample::*> rows[] = {
      {"start-up (ms)", &Sample::startup_ms},
      {"Pss (MiB)", &Sample::pss_mib},
      {"Rss (MiB)", &Sample::rss_mib},
      {"CPU (s/min)", &Sample::cpu_s_per_min},
  };
  for (const auto& [label, field] : rows) {
    std::string line = fmt::format("{:<16}", label);
    for (const auto& runs : samples) line += fmt::format("{:<30}", cell(runs, field));
    line += ratio_cells(samples, field);
    std::printf("%s\n", line.c_str());
  }
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (static_cast<int>(samples[i].size()) < options.runs) {
      std::printf("%s: %zu of %d run(s) failed\n", subjects[i].name.c_str(),
                  options.runs - samples[i].size(), options.runs);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "%s: no DISPLAY; run it inside tools/desktop_session.sh\n", argv[0]);
    return 2;
  }
  // Processes the programs leave behind stay children of this one, so they can be found and
  // ended.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::vector<Subject> subjects = {{"bare", options.bare, "first script", false}};
  if (options.program) {
    subjects.push_back({"program", *options.program, "first page call", true});
    if (options.big_state) {
      subjects.push_back({"program, 68 MB state", *options.program, "first page call", true, true});
    }
  }
  for (const auto& s : subjects) {
    if (access(s.path.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s: cannot run %s\n", argv[0], s.path.c_str());
      return 2;
    }
  }

  std::vector<std::vector<Sample>> samples(subjects.size());
  for (int run = 0; run < options.runs; ++run) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      std::fprintf(stderr, "run %d/%d: %s\n", run + 1, options.runs, subjects[i].name.c_str());
      if (auto sample = run_once(subjects[i], options)) {
        std::fprintf(stderr, "  start-up %.0f ms, Pss %.1f MiB, Rss %.1f MiB, CPU %.2f s/min\n",
                     sample->startup_ms, sample->pss_mib, sample->rss_mib, sample->cpu_s_per_min);
        samples[i].push_back(*sample);
      }
    }
  }
  report(subjects, samples, options);
  for (const auto& s : samples) {
    if (s.empty()) return 1;
  }
  return 0;
}
