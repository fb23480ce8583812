/*
 * Builds and runs the command line of a coding agent. LaunchOptions::command picks one command
 * text, splits it into words and substitutes the prompt for each {prompt}. runAgent resolves the
 * project root and this program's own path and generates the prompt from them. When Codex is
 * selected it also creates a task directory and adds permission arguments, then runs the child in
 * the root.
 */
#include "app/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ostream>

#include "app/agent_command.hpp"
#include "app/agent_process.hpp"
#include "base/files.hpp"
#include "base/quote.hpp"

namespace markwright::app {
namespace {

constexpr std::string_view kPlaceholder = "{prompt}";

// Absolute paths are only cleaned; others are joined onto the working directory, whose NUL-padded
// buffer is cut at the first NUL.
base::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return base::cleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return std::unexpected(base::posixError("getcwd", errno));
  }
  cwd.resize(cwd.find('\0'));
  return base::joinPath(cwd, path);
}

base::Result<std::string> ownExecutable() {
  std::string buf(PATH_MAX, '\0');
  // readlink does not NUL-terminate, so the buffer is resized to the n bytes it wrote.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(base::posixError("readlink /proc/self/exe", errno));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

void defineLaunchFlags(base::FlagSet& flags, LaunchOptions& options) {
  flags.boolFlag("launch-agent", &options.enabled, false,
                 "launch an agent; requires --agent, --codex, or --claude");
  flags.stringFlag("agent", &options.agent, "",
                   "agent command with optional {prompt} placeholder; requires --launch-agent");
  flags.boolFlag("codex", &options.codex, false, "select Codex; requires --launch-agent");
  flags.boolFlag("claude", &options.claude, false, "select Claude Code; requires --launch-agent");
}

base::Result<std::vector<std::string>> LaunchOptions::command(std::string_view prompt) const {
  if (!enabled) return base::fail("--agent, --codex, and --claude require --launch-agent");
  // Counts the selectors given: for example --codex with --claude makes 2 and fails, while none
  // makes 0.
  const int chosen = int{codex} + int{claude} + int{!agent.empty()};
  if (chosen > 1) return base::fail("choose only one of --agent, --codex, or --claude");
  if (chosen == 0)
    return base::fail("--launch-agent requires one of --agent, --codex, or --claude");

  const std::string text = !agent.empty() ? agent : claude ? "claude {prompt}" : "codex {prompt}";
  auto words = splitAgentCommand(text);
  if (!words) return words;
  if (words->empty() || words->front().empty()) {
    return base::fail("--agent requires an executable");
  }
  if (words->front().find(kPlaceholder) != std::string::npos) {
    return base::fail("{prompt} must be an argument, not the executable");
  }
  bool placed = false;
  // The executable, word 0, is never substituted, having been checked above.
  for (auto it = words->begin() + 1; it != words->end(); ++it) {
    std::string replaced;
    std::string_view rest = *it;
    bool found = false;
    // Searching resumes after each placeholder, so a prompt that contains "{prompt}" is not
    // expanded again; for example "--p={prompt}:{prompt}" with prompt "x" becomes "--p=x:x".
    for (auto at = rest.find(kPlaceholder); at != std::string_view::npos;
         at = rest.find(kPlaceholder)) {
      replaced.append(rest.substr(0, at));
      replaced.append(prompt);
      rest.remove_prefix(at + kPlaceholder.size());
      found = true;
    }
    if (!found) continue;
    replaced.append(rest);
    *it = std::move(replaced);
    placed = true;
  }
  // With no placeholder in any word, the prompt becomes the final argument.
  if (!placed) words->emplace_back(prompt);
  return words;
}

base::Status runAgent(const base::CancelToken& interrupt, const LaunchOptions& launch,
                      const ServerOptions& server, std::istream&, std::ostream& out,
                      std::ostream& err) {
  // An empty root means the current directory, made absolute as the agent's working directory.
  auto root = absolutePath(server.projectRoot.empty() ? "." : server.projectRoot);
  if (!root) return std::unexpected(root.error());
  struct stat st;
  if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("agent project root must be an existing directory: " + *root);
  }

  auto executable = ownExecutable();
  if (!executable) return std::unexpected(executable.error());

  const std::string prompt =
      agentPrompt(*executable, *root, server.target, server.host, server.port);
  auto words = launch.command(prompt);
  if (!words) return std::unexpected(words.error());

  if (launch.codex) {
    if (auto made = base::makeDirectories(base::joinPath(*root, ".codex/tasks"), 0700); !made) {
      return std::unexpected(base::Error::wrap("prepare Markwright task directory", made.error()));
    }
    const auto permissions = codexPermissions(*root);
    // Codex permission arguments go right after the executable, ahead of the command's own words
    // and the prompt.
    words->insert(words->begin() + 1, permissions.begin(), permissions.end());
  }

  // A relative path means a file in the project, where the agent runs; a
  // bare name is looked up on PATH.
  std::string& file = words->front();
  // Example: "bin/agent" becomes root + "/bin/agent", while "codex" and "/usr/bin/codex" stay as
  // they are.
  if (file.find_first_of("/\\") != std::string::npos && file.front() != '/') {
    file = base::joinPath(*root, file);
  }

  // Flushing first keeps buffered output of this process from interleaving with the child's writes
  // to the shared descriptors.
  out.flush();
  err.flush();
  if (auto ran = runChild(interrupt, *words, *root); !ran) {
    return std::unexpected(base::Error::wrap("launch agent " + base::quote(file), ran.error()));
  }
  return {};
}

}  // namespace markwright::app
