/*
 * Implements the tasks subcommands that agents use to claim, finish and report progress on queued
 * tasks. runTasks finds the command word and takes the task ID after it. It then defines only the
 * options whose row in kOptions names that command, validates them, resolves the project root and
 * stop file, and opens the store. Each command acts on the store and writes one JSON line to out;
 * complete and fail with --wait go on to claim the next task through claimAndPrint.
 */
#include "app/tasks_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/json_form.hpp"
#include "base/quote.hpp"
#include "session/store.hpp"
#include "session/wait.hpp"

namespace markwright::app {
namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  markwright tasks next [--project-root DIR] [--wait] [--stop-file PATH]\n"
    "  markwright tasks complete ID --result TEXT [--changed-file PATH ...] [--wait] "
    "[--project-root DIR] [--stop-file PATH]\n"
    "  markwright tasks fail ID --result TEXT [--changed-file PATH ...] [--wait] "
    "[--project-root DIR] [--stop-file PATH]\n"
    "  markwright tasks progress ID --message TEXT [--project-root DIR]\n"
    "\n"
    "Commands operate on .codex/tasks in the frontend root (default: current directory).\n"
    "next atomically claims one task and prints {\"event\":\"task\",\"task\":{...}}.\n"
    "Without --wait an empty queue prints {\"event\":\"idle\"}. With --wait the process\n"
    "stays quiet until a task, stop request, or unhealthy server heartbeat.\n"
    "complete/fail save the result before removing working; --wait then claims the\n"
    "next task in this same process. Each acknowledgement/task is one JSON line.\n"
    "--changed-file is repeatable and relative to the frontend root. --stop-file is\n"
    "resolved relative to that root; its appearance prints a stopped event and exits.\n"
    "Only update tasks claimed by your agent session. Errors go to stderr, exit 1.\n";

// Distinct bits, so an option row's commands field is a mask of every command that accepts it.
enum Command : unsigned { kNext = 1, kComplete = 2, kFail = 4, kProgress = 8 };

struct Options {
  std::string projectRoot;
  bool wait = false;
  std::string stopFile;
  std::string result;
  std::vector<std::string> changedFiles;
  std::string message;
};

// The options of the four commands; each command defines the rows that name it.
struct OptionDef {
  const char* name;
  const char* defaultValue;
  const char* help;
  unsigned commands;
  // Member pointers let one table bind flags to fields of any Options; each row sets at most one
  // of text and flag.
  std::string Options::*text;  // a text option, or
  bool Options::*flag;         // a flag, or neither: --changed-file
};

// For example, --result names only complete and fail, so it is not defined for next or progress.
constexpr OptionDef kOptions[] = {
    {"project-root", ".", "frontend project root", kNext | kComplete | kFail | kProgress,
     &Options::projectRoot, nullptr},
    {"wait", "", "wait for and claim the next task", kNext | kComplete | kFail, nullptr,
     &Options::wait},
    {"stop-file", "", "stop waiting when this file exists", kNext | kComplete | kFail,
     &Options::stopFile, nullptr},
    {"result", "", "completion summary or failure reason", kComplete | kFail, &Options::result,
     nullptr},
    {"changed-file", "", "changed source path (repeatable)", kComplete | kFail, nullptr, nullptr},
    {"message", "", "task progress message", kProgress, &Options::message, nullptr},
};

struct CommandDef {
  std::string_view word;
  Command command;
};

constexpr CommandDef kCommands[] = {
    {"next", kNext}, {"complete", kComplete}, {"fail", kFail}, {"progress", kProgress}};

void defineOptions(base::FlagSet& flags, Command command, Options& options) {
  for (const OptionDef& def : kOptions) {
    if ((def.commands & command) == 0) continue;
    if (def.text != nullptr) {
      flags.stringFlag(def.name, &(options.*def.text), def.defaultValue, def.help);
    } else if (def.flag != nullptr) {
      flags.boolFlag(def.name, &(options.*def.flag), false, def.help);
    } else {
      // --changed-file appends on every occurrence, so it may repeat; an empty value fails the
      // parse.
      flags.funcFlag(
          def.name,
          [&options](std::string_view value) -> base::Status {
            if (value.empty()) return base::fail("changed file must not be empty");
            options.changedFiles.emplace_back(value);
            return {};
          },
          def.help);
    }
  }
}

// Decodes rune by rune; invalid UTF-8 counts as content, so only text made wholly of valid space
// runes is blank, and the empty string is blank.
bool isBlank(std::string_view text) {
  while (!text.empty()) {
    const base::Rune r = base::decodeRune(text);
    if (!r.valid || !base::isSpace(r.value)) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

base::Status writeLine(std::ostream& out, const std::string& line) {
  // errno is cleared first so a failure that sets none is reported as a plain write failure rather
  // than with a stale code.
  errno = 0;
  out << line << '\n';
  out.flush();
  if (!out) {
    return std::unexpected(errno != 0 ? base::posixError("write /dev/stdout", errno)
                                      : base::Error("write /dev/stdout: write failed"));
  }
  return {};
}

// Both values are written as JSON strings, e.g. ackLine("progress", "t1") yields
// {"event":"progress","taskId":"t1"}.
std::string ackLine(std::string_view event, std::string_view id) {
  std::string line = "{\"event\":";
  base::json::appendString(line, event);
  line += ",\"taskId\":";
  base::json::appendString(line, id);
  line += '}';
  return line;
}

base::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::cleanPath(path);
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE when the buffer is too short, so it doubles: 4096, 8192 and so on
  // until the path fits.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(base::posixError("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return base::joinPath(cwd, path);
}

// Claims the next task (or waits for one) and prints the outcome.
base::Status claimAndPrint(const session::Store& store, const base::CancelToken& interrupt,
                           const Options& options, std::ostream& out) {
  auto claimed = session::Next(store, interrupt, options.wait, options.stopFile);
  if (!claimed) {
    // A stop-file appearance or an interrupt is not an error: each prints a stopped event and the
    // command succeeds if the write does.
    if (claimed.error().is(base::Cond::stopped)) {
      return writeLine(out, R"({"event":"stopped","reason":"stop-file"})");
    }
    if (claimed.error().is(base::Cond::cancelled)) {
      return writeLine(out, R"({"event":"stopped","reason":"signal"})");
    }
    return std::unexpected(claimed.error());
  }
  // An empty result means no task was claimed; it prints the idle event.
  if (!*claimed) return writeLine(out, R"({"event":"idle"})");
  return writeLine(out, "{\"event\":\"task\",\"task\":" + (*claimed)->compactText() + "}");
}

}  // namespace

base::Status runTasks(const base::CancelToken& interrupt, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
  // Help prints to out, not err, and succeeds.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    errno = 0;
    out << kUsage;
    out.flush();
    if (!out) return std::unexpected(base::posixError("write /dev/stdout", errno ? errno : EIO));
    return {};
  }

  const std::string& word = args[0];
  const CommandDef* def = nullptr;
  for (const CommandDef& c : kCommands) {
    if (c.word == word) def = &c;
  }
  if (def == nullptr) {
    return base::fail("unknown tasks command " + base::quote(word) + "; use tasks --help");
  }
  const Command command = def->command;

  // The ID comes directly after the command word.
  std::string id;
  std::size_t optionStart = 1;
  // For next no ID is taken; for the others a second argument starting with '-' is left to the
  // flag parser, so the missing ID is reported below.
  if (command != kNext && args.size() > 1 && !args[1].starts_with('-')) {
    id = args[1];
    optionStart = 2;
  }

  Options options;
  base::FlagSet flags(err);
  flags.setUsage([&err] { err << kUsage; });
  defineOptions(flags, command, options);
  if (auto parsed =
          flags.parse({args.begin() + static_cast<std::ptrdiff_t>(optionStart), args.end()});
      !parsed) {
    // A help request from the parser ends the command successfully.
    if (parsed.error().is(base::Cond::help)) return {};
    return parsed;
  }
  // Any positional left after the options, such as an ID placed after them, is rejected.
  if (!flags.args().empty()) {
    return base::fail("unexpected argument " + base::quote(flags.args().front()) +
                      "; put the task ID immediately after " + word + " and use --help");
  }
  if (command != kNext && id.empty()) {
    return base::fail("task ID is required immediately after the command");
  }
  if ((command == kComplete || command == kFail) && isBlank(options.result)) {
    return base::fail("--result is required");
  }
  if (command == kProgress && isBlank(options.message)) return base::fail("--message is required");

  auto root = absolutePath(options.projectRoot);
  if (!root) return std::unexpected(root.error());
  // A relative stop file is taken relative to the resolved root, not the working directory.
  if (!options.stopFile.empty() && options.stopFile[0] != '/') {
    options.stopFile = base::joinPath(*root, options.stopFile);
  }

  auto store = session::NewStore(*root);
  if (!store) return std::unexpected(store.error());

  switch (command) {
    case kProgress: {
      if (auto saved = store->Progress(id, options.message); !saved) return saved;
      return writeLine(out, ackLine("progress", id));
    }
    case kComplete:
    case kFail: {
      const bool completed = command == kComplete;
      // The result is saved before the acknowledgement is written, so a failed write still leaves
      // the task finished.
      if (auto saved = store->Finish(id, completed ? session::kCompleted : session::kFailed,
                                     options.result, options.changedFiles);
          !saved) {
        return saved;
      }
      if (auto written = writeLine(out, ackLine(completed ? "completed" : "failed", id));
          !written) {
        return written;
      }
      // With --wait the same process goes on to claim the next task, printing it as a second JSON
      // line.
      if (!options.wait) return {};
      return claimAndPrint(*store, interrupt, options, out);
    }
    case kNext:
      return claimAndPrint(*store, interrupt, options, out);
  }
  return {};
}

}  // namespace markwright::app
