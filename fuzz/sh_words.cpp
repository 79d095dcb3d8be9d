// Fuzz target: the tests' shell decoder, sh_words, the yardstick of the plan target, against
// real shells: a line it accepts, handed to dash and to bash as printf's arguments, gives
// exactly the words it read, in a shell of each family that reads a POSIX line. Each input
// starts two shells, some hundreds of inputs a second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "require.h"
#include "support/sh_decode.h"

extern char** environ;

namespace {

using words = std::vector<std::string>;

// The words shell gives printf for the line, each ended by a NUL; nothing when it failed.
std::optional<words> shell_words(const char* shell, const std::string& line) {
  int out[2];
  require(pipe2(out, O_CLOEXEC) == 0, "no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string script = "printf '%s\\0' " + line;
  const char* argv[] = {shell, "-c", script.c_str(), nullptr};
  // Bytes, not characters: what a byte means must not hang on the locale.
  const char* env[] = {"LC_ALL=C", "PATH=/usr/bin:/bin", nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, shell, &actions, nullptr, const_cast<char* const*>(argv),
                              const_cast<char* const*>(env));
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  require(err == 0, "a shell that cannot start");
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0) continue;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  words got;
  for (size_t at = 0; at < text.size();) {
    const size_t nul = text.find('\0', at);
    require(nul != std::string::npos, "printf's last word without its NUL");
    got.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  // An argument holds no NUL byte; a long line only costs time.
  if (size > 512 || line.find('\0') != std::string::npos) return 0;
  const std::optional<words> read = sh_words(line);
  if (!read) return 0;
  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    const std::optional<words> got = shell_words(shell, line);
    require(got.has_value(), "a shell refuses a line sh_words accepts");
    require(*got == *read, "a shell reads other words than sh_words");
  }
  return 0;
}
