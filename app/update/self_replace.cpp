/*
 * Turns a verified update package into the running program's replacement, then hands the process
 * over to it. A package is either a bare ELF program or a zip archive, which is unpacked in memory
 * down to its single executable. `check_program` compares that program's ELF header with the
 * running executable's and checks that its tables and loaded segments lie inside the file.
 * `ExecutableReplacer::install` chains these checks with `replace_executable`, keeps the old file
 * under a second name, releases the guard and spawns the new program. It then either ends this
 * process or puts the old file and the guard back.
 */
#include "update/self_replace.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <tallowmarch/log.hpp>

#include "config/identity.hpp"
#include "config/log_targets.hpp"

// `environ` passes this process's environment to the spawned program.
extern char** environ;

namespace tallowmarch::app {
namespace {

constexpr std::string_view kTarget = log_target::kUpdates;
constexpr std::array<std::uint8_t, 4> kElfMagic{0x7f, 'E', 'L', 'F'};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_elf(std::span<const std::uint8_t> bytes) {
  return starts_with(bytes, kElfMagic);
}

bool is_zip(std::span<const std::uint8_t> bytes) {
  // A local file header, or the end record of an archive with no entries.
  constexpr std::array<std::uint8_t, 4> kEntry{'P', 'K', 3, 4};
  constexpr std::array<std::uint8_t, 4> kEmpty{'P', 'K', 5, 6};
  return starts_with(bytes, kEntry) || starts_with(bytes, kEmpty);
}

// Absolute (also as another system writes it) or with a ".." part.
bool leaves_the_folder(std::string_view path) {
  // A leading '/' or '\' and a drive letter such as "C:x" count as absolute, whichever system made
  // the archive.
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  if (path.size() >= 2 && path[1] == ':') return true;
  // Each part between separators is compared whole: "a/../b" and "..\b" leave the folder, "a/..b"
  // does not. An empty path has one empty part and stays inside.
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", at), path.size());
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

std::string system_text(int code) {
  return std::strerror(code);
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::expected<std::vector<std::uint8_t>, std::string> executable_from_zip(
    std::span<const std::uint8_t> package, std::uint64_t limit) {
  // ArchiveCloser frees the reader on every return. Only the zip format is enabled, so any other
  // archive format fails to open.
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("Tallowmarch couldn't read the update package"));
  archive_read_support_format_zip(reader.get());
  // Each read error carries libarchive's own detail about the reader's current state.
  const auto unreadable = [&] {
    const char* detail = archive_error_string(reader.get());
    return std::unexpected(fmt::format("The update package is not a readable zip archive: {}",
                                       detail != nullptr ? detail : "unknown error"));
  };
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return unreadable();
  }

  std::optional<std::string> found_path;
  std::vector<std::uint8_t> found;
  // `unpacked` sums the bytes of every regular entry, not just the program's, so many moderate
  // files together can also reach the limit.
  std::uint64_t unpacked = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still lets the entry be read; every other result refuses the package.
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return unreadable();
    const char* raw_path = archive_entry_pathname(entry);
    const std::string path = raw_path != nullptr ? raw_path : "";
    // Paths are checked before the entry's type, so even a folder entry containing ".." refuses
    // the package.
    if (leaves_the_folder(path)) {
      return std::unexpected(
          fmt::format("The update package holds a path outside its folder: {}", path));
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr ||
        archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected(fmt::format("The update package holds a link: {}", path));
    }
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG) {
      return std::unexpected(
          fmt::format("The update package holds {}, which is neither a file nor a folder", path));
    }

    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 64 * 1024> buffer;
    for (;;) {
      const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (got < 0) return unreadable();
      if (got == 0) break;
      unpacked += static_cast<std::uint64_t>(got);
      // The total is checked before the chunk is kept. With the 512 MiB default, the chunk that
      // takes the sum past 536870912 bytes stops the read.
      if (unpacked > limit) {
        return std::unexpected(
            fmt::format("The update package unpacks to more than {} MiB", limit / (1024 * 1024)));
      }
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    // Files that are not executable are read in full, so their size counts, and then dropped. Any
    // execute bit in the mode, or the ELF magic at the start, marks the program.
    const bool executable = (archive_entry_perm(entry) & 0111) != 0 || is_elf(bytes);
    if (!executable) continue;
    // A second executable refuses the package instead of one being picked.
    if (found_path) {
      return std::unexpected(fmt::format(
          "The update package holds more than one program: {} and {}", *found_path, path));
    }
    found_path = path;
    found = std::move(bytes);
  }
  if (!found_path) return std::unexpected(std::string("The update package holds no program"));
  return found;
}

// Writes all of `bytes`, going on after interruptions and short writes.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Starts the program as a fresh launch would: no descriptor of this process
// beyond the standard three (nothing that holds this one's files or sockets)
// and no signal blocked or ignored by it. The spawn's error code, 0 when
// started.
int start_program(const std::filesystem::path& executable, const std::vector<char*>& argv,
                  pid_t& child) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Closing descriptors 3 and up in the child keeps the new program from inheriting this process's
  // files and sockets, even those opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // A spawned program would inherit blocked signals and ignored dispositions; an empty mask plus
  // every signal reset to default undoes both.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int code =
      ::posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return code;
}

// The ELF header fields read here are the few that decide whether the kernel
// will load the file on this machine; glibc's <elf.h> gives their layout,
// which is all a library such as libelf would add for this.
struct ElfShape {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t machine = 0;
};

template <typename Ehdr, typename Phdr>
std::expected<void, std::string> check_extent(std::span<const std::uint8_t> program) {
  constexpr std::string_view cut = "The update's program is cut short";
  // The header is copied out instead of cast, so the bytes need no alignment. Its fields are read
  // in this machine's byte order, which `check_program` has ensured matches the file's.
  if (program.size() < sizeof(Ehdr)) return std::unexpected(std::string(cut));
  Ehdr header;
  std::memcpy(&header, program.data(), sizeof header);
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return std::unexpected(std::string("The update's program is not an executable"));
  }
  // Program-header entries of a size other than this class's struct cannot be read as this class.
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(Phdr)) {
    return std::unexpected(std::string("The update's program has no program headers"));
  }
  // Offsets are summed in 64 bits so they cannot wrap. For example, e_phoff 64 with 13 entries of
  // 56 bytes ends at 792, which must not exceed the file size.
  const std::uint64_t table_end =
      std::uint64_t{header.e_phoff} + std::uint64_t{header.e_phnum} * sizeof(Phdr);
  if (header.e_phoff > program.size() || table_end > program.size()) {
    return std::unexpected(std::string(cut));
  }
  // The section table comes last in a linked file: a cut-off copy loses it
  // even where the loaded segments survive.
  if (header.e_shoff != 0 &&
      (header.e_shoff > program.size() ||
       std::uint64_t{header.e_shoff} + std::uint64_t{header.e_shnum} * header.e_shentsize >
           program.size())) {
    return std::unexpected(std::string(cut));
  }
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    std::memcpy(&segment, program.data() + header.e_phoff + i * sizeof(Phdr), sizeof segment);
    if (segment.p_type != PT_LOAD) continue;
    // The check subtracts from the file size instead of adding offset and size, so it cannot
    // overflow. With 1000 bytes, offset 900 and 200 file bytes fail because 200 > 100.
    if (segment.p_offset > program.size() || segment.p_filesz > program.size() - segment.p_offset) {
      return std::unexpected(std::string(cut));
    }
  }
  return {};
}

std::optional<ElfShape> shape_of(std::span<const std::uint8_t> bytes) {
  // Anything shorter than a 32-bit ELF header, or without the magic, has no shape. Class and byte
  // order are single bytes at fixed identification offsets.
  if (bytes.size() < sizeof(Elf32_Ehdr) || !is_elf(bytes)) return std::nullopt;
  ElfShape shape{bytes[EI_CLASS], bytes[EI_DATA], 0};
  // e_machine sits at the same offset in both classes.
  std::uint16_t machine = 0;
  std::memcpy(&machine, bytes.data() + offsetof(Elf32_Ehdr, e_machine), sizeof machine);
  // The two bytes were read in this machine's order and are swapped when the file declares
  // big-endian order.
  if (shape.data == ELFDATA2MSB)
    machine = static_cast<std::uint16_t>((machine >> 8) | (machine << 8));
  shape.machine = machine;
  return shape;
}

// The running program's own header: what this computer is known to run.
const std::optional<ElfShape>& own_shape() {
  // The shape is read once, on first call, and kept. If /proc/self/exe cannot be opened or read,
  // it stays empty and `check_program` skips the comparison with this computer.
  static const std::optional<ElfShape> shape = [] {
    std::array<std::uint8_t, sizeof(Elf64_Ehdr)> header{};
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::optional<ElfShape>();
    const ssize_t got = ::read(fd, header.data(), header.size());
    ::close(fd);
    if (got < 0) return std::optional<ElfShape>();
    return shape_of(std::span(header.data(), static_cast<std::size_t>(got)));
  }();
  return shape;
}

std::string class_text(unsigned char elf_class) {
  return elf_class == ELFCLASS32 ? "32-bit" : elf_class == ELFCLASS64 ? "64-bit" : "unknown-class";
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> executable_from_package(
    std::span<const std::uint8_t> package, std::uint64_t limit) {
  if (package.empty()) return std::unexpected(std::string("The update package is empty"));
  // A bare program is held to the same limit, measured by its own size, as an archive's unpacked
  // bytes.
  if (is_elf(package)) {
    if (package.size() > limit) {
      return std::unexpected(
          fmt::format("The update package is larger than {} MiB", limit / (1024 * 1024)));
    }
    return std::vector<std::uint8_t>(package.begin(), package.end());
  }
  if (is_zip(package)) return executable_from_zip(package, limit);
  return std::unexpected(std::string("The update package is neither a program nor a zip archive"));
}

std::expected<void, std::string> check_program(std::span<const std::uint8_t> program) {
  const auto shape = shape_of(program);
  if (!shape) return std::unexpected(std::string("The update's program is not an ELF executable"));
  const auto& own = own_shape();
  // Class, byte order and machine must all match the running program. When its shape is unknown
  // this comparison is skipped, and only the byte-order check below applies.
  if (own && (shape->elf_class != own->elf_class || shape->data != own->data ||
              shape->machine != own->machine)) {
    return std::unexpected(fmt::format(
        "The update's program is for another kind of computer ({} {} machine {}, this one runs "
        "{} {} machine {})",
        class_text(shape->elf_class), shape->data == ELFDATA2MSB ? "big-endian" : "little-endian",
        shape->machine, class_text(own->elf_class),
        own->data == ELFDATA2MSB ? "big-endian" : "little-endian", own->machine));
  }
  // Only the byte order of this machine is read further, which the check above ensures.
  if (shape->data != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB)) {
    return std::unexpected(std::string("The update's program is for another kind of computer"));
  }
  // The class picks the header structs; any other class value is refused.
  if (shape->elf_class == ELFCLASS64) return check_extent<Elf64_Ehdr, Elf64_Phdr>(program);
  if (shape->elf_class == ELFCLASS32) return check_extent<Elf32_Ehdr, Elf32_Phdr>(program);
  return std::unexpected(std::string("The update's program is for another kind of computer"));
}

std::expected<void, std::string> check_writable(const std::filesystem::path& folder) {
  // mkostemp replaces the six X's with a unique suffix. The file is made and removed at once, so
  // success shows only that the folder accepts new files.
  std::string probe = (folder / ".tallowmarch.write-check-XXXXXX").string();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("Tallowmarch can't update itself in {}: {}", folder.string(),
                                       system_text(errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes) {
  const std::filesystem::path folder = target.parent_path();
  // The temporary sits in the target's own folder because rename replaces a file atomically only
  // within one file system.
  std::string temporary = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("Tallowmarch can't update itself in {}: {}", folder.string(),
                                       system_text(errno)));
  }
  // Every failure after the temporary exists removes it. Each caller saves errno into `code`
  // first, before close or unlink can change it.
  const auto fail = [&](std::string_view step, int code) {
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("Tallowmarch can't update itself in {}: {}: {}",
                                       folder.string(), step, system_text(code)));
  };
  if (!write_all(fd, bytes)) {
    const int code = errno;
    ::close(fd);
    return fail("writing the new program failed", code);
  }
  // The fsync comes before the rename so the new name never points at bytes not yet on disk.
  // mkostemp creates the file with mode 0600, so the mode is set to 0755 to make it runnable.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0) {
    const int code = errno;
    ::close(fd);
    return fail("writing the new program failed", code);
  }
  if (::close(fd) != 0) return fail("writing the new program failed", errno);
  // This rename is the single step that swaps old for new; every failure before it leaves the
  // target untouched.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return fail("putting the new program in place failed", errno);
  }
  // The rename is done; a folder that cannot be synced only makes it less
  // durable against a power cut.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    log::warn(kTarget,
              fmt::format("couldn't sync the folder {}: {}", folder.string(), system_text(errno)));
  }
  if (dir >= 0) ::close(dir);
  return {};
}

void ExecutableReplacer::end_now() {
  // _Exit skips atexit handlers and static destructors, so all C output streams are flushed first
  // to keep their buffered output.
  std::fflush(nullptr);
  std::_Exit(0);
}

ExecutableReplacer::ExecutableReplacer(std::filesystem::path executable,
                                       std::vector<std::string> arguments,
                                       InstanceHandOver hand_over,
                                       std::function<void()> end_process,
                                       std::chrono::milliseconds bound)
    : executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      hand_over_(std::move(hand_over)),
      end_process_(std::move(end_process)),
      bound_(bound) {
  // The new program always gets the executable path as its first argument; an empty list gets just
  // that path.
  if (arguments_.empty()) {
    arguments_.push_back(executable_.string());
  } else {
    arguments_.front() = executable_.string();
  }
}

std::expected<void, std::string> ExecutableReplacer::can_install() {
  return check_writable(executable_.parent_path());
}

std::expected<void, std::string> ExecutableReplacer::check(std::span<const std::uint8_t> package) {
  // A bare program is checked where it lies, as install writes it.
  if (is_elf(package) && package.size() <= kUnpackedLimit) return check_program(package);
  // Any other package is unpacked first; a bare program over the limit is refused there as too
  // large.
  auto program = executable_from_package(package);
  if (!program) return std::unexpected(program.error());
  return check_program(*program);
}

std::string ExecutableReplacer::wait_for_take_over(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  for (;;) {
    // A true `taken_by` is success, reported as an empty reason. Without `taken_by`, only the
    // child ending or the deadline ends the wait.
    if (hand_over_.taken_by && hand_over_.taken_by(child)) return {};
    int status = 0;
    // WNOHANG polls without blocking; a child that has ended is reaped here, and its exit code or
    // signal becomes the reason.
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (WIFSIGNALED(status))
        return fmt::format("it was ended by {}", strsignal(WTERMSIG(status)));
      return fmt::format("it ended with code {}", WEXITSTATUS(status));
    }
    // Past the deadline the child is killed with SIGKILL and reaped, so it neither keeps running
    // nor stays a zombie. The bound is reported in whole seconds: 10 000 ms prints as 10 s.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return fmt::format("it did not take over within {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(bound_).count());
}

std::expected<void, std::string> ExecutableReplacer::install(
    std::span<const std::uint8_t> package) {
  // A bare program is written as it is, without a copy of its bytes.
  std::expected<std::vector<std::uint8_t>, std::string> unpacked;
  std::span<const std::uint8_t> program = package;
  // A bare program within the limit is used in place. Anything else is unpacked, and `unpacked`
  // keeps those bytes alive while `program` views them.
  if (!is_elf(package) || package.size() > kUnpackedLimit) {
    unpacked = executable_from_package(package);
    if (!unpacked) return std::unexpected(unpacked.error());
    program = *unpacked;
  }
  // The program is checked before any file is touched, so a package for another machine leaves
  // everything as it was.
  if (auto runs = check_program(program); !runs) return std::unexpected(runs.error());

  // The old program stays beside the new one until the new one has taken
  // over: a second name for the same file, or a copy where the file system
  // has no links.
  const std::filesystem::path folder = executable_.parent_path();
  std::string kept =
      (folder / ("." + executable_.filename().string() + ".previous-XXXXXX")).string();
  // mkostemp only reserves a unique name. The file is removed again so that link can create that
  // name.
  const int kept_fd = ::mkostemp(kept.data(), O_CLOEXEC);
  if (kept_fd < 0) {
    return std::unexpected(fmt::format("Tallowmarch can't update itself in {}: {}", folder.string(),
                                       system_text(errno)));
  }
  ::close(kept_fd);
  ::unlink(kept.c_str());
  // A hard link keeps the old program's bytes under the kept name after the rename replaces the
  // executable's name. Where linking fails, a copy serves instead.
  if (::link(executable_.c_str(), kept.c_str()) != 0) {
    std::error_code copied;
    std::filesystem::copy_file(executable_, kept, copied);
    if (copied) {
      ::unlink(kept.c_str());
      return std::unexpected(
          fmt::format("Tallowmarch can't update itself in {}: keeping the old "
                      "program failed: {}",
                      folder.string(), copied.message()));
    }
  }
  // A failed replacement leaves the executable as it was, so only the kept name is removed.
  if (auto replaced = replace_executable(executable_, program); !replaced) {
    ::unlink(kept.c_str());
    return std::unexpected(replaced.error());
  }
  log::info(kTarget, fmt::format("installed the update in {}", executable_.string()));

  // The hand-over: from here the guard is the new program's until it fails
  // to take it.
  if (hand_over_.release && !hand_over_.release()) {
    log::debug(kTarget, "no single-instance name to give up before the restart");
  }
  // argv points into `arguments_`, which outlives the spawn, and ends with the null entry
  // posix_spawn needs.
  std::vector<char*> argv;
  for (std::string& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  std::string why;
  // A spawn failure gives its error text as the reason; otherwise the wait decides, and an empty
  // reason means the new program holds the guard.
  if (const int code = start_program(executable_, argv, child); code != 0) {
    why = system_text(code);
  } else {
    why = wait_for_take_over(child);
  }
  // On success the kept name is removed and `end_process` ends this process; only an `end_process`
  // that returns reaches the success result.
  if (why.empty()) {
    ::unlink(kept.c_str());
    end_process_();
    return {};
  }

  std::string restored;
  // Renaming the kept name back restores the old program atomically. If that fails, the new
  // program stays in place and the kept name is removed.
  if (::rename(kept.c_str(), executable_.c_str()) != 0) {
    restored = fmt::format(" (and putting the old program back failed: {})", system_text(errno));
    ::unlink(kept.c_str());
  }
  // The guard is taken back only after the file is restored, and the message names the version
  // this process keeps running.
  if (hand_over_.take_back) hand_over_.take_back();
  const std::string text =
      fmt::format("The update did not start ({}); Tallowmarch keeps running version {}{}", why,
                  kVersion, restored);
  log::warn(kTarget, text);
  return std::unexpected(text);
}

Result<std::filesystem::path> running_executable() {
  const std::filesystem::path link = "/proc/self/exe";
  std::error_code code;
  std::filesystem::path target = std::filesystem::read_symlink(link, code);
  // /proc/self/exe links to the running program's path; failing to read it gives an I/O error
  // naming that link.
  if (code) return std::unexpected(CoreError::Io(link, code));
  return target;
}

}  // namespace tallowmarch::app
