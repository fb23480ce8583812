/*
 * Builds the parts of a coding agent's command line. splitAgentCommand turns an --agent text into
 * argv words with shell-like quoting but no shell. codexPermissions yields the Codex overrides
 * that make the task directory writable. agentPrompt fills the session instructions with the
 * executable, project and server settings. Each function works only on its arguments and a
 * constant template.
 */
#include "app/agent_command.hpp"

#include "base/quote.hpp"

namespace markwright::app {
namespace {

// agentPrompt fills the five placeholders in order of appearance: project root, executable, target
// URL, host, then port as %d. Adding or reordering one here means changing agentPrompt's value
// list to match.
constexpr std::string_view kPromptFormat =
    "Start a Markwright visual feedback session for the project at %q. Read the project's "
    "instructions and discover its frontend root, package manager, and documented dev command. "
    "Use the current agent session to edit source and handle feedback until the developer asks "
    "you to stop. Do not launch another agent or use Markwright's --launch-agent, --agent, "
    "--codex, or --claude flags from this session.\n"
    "\n"
    "Use the supplied Markwright executable %q for server and task commands. If a Markwright "
    "skill is available, follow it with these session settings. Otherwise follow this workflow "
    "directly:\n"
    "1. Reuse a verified dev server for this frontend or start its documented dev command in a "
    "persistent background tool session. Install missing dependencies using the project's "
    "package manager and lockfile. The requested frontend URL is %q; inspect startup output to "
    "establish its actual URL. In Markwright's own repository, workspace "
    "dev:example/dev:website launch agents: use the selected frontend's own dev script "
    "instead.\n"
    "2. Ensure .codex/tasks/ is ignored relative to the frontend root. Start the supplied "
    "executable in another persistent background session with --target <actual-dev-url> "
    "--project-root <absolute-frontend-root> --host %q --port %d. Markwright replaces an "
    "existing proxy for the same target; launch directly. Retain owned process handles and "
    "logs; leave reused servers alone.\n"
    "3. Verify a fresh .codex/tasks/server.json heartbeat, its recorded URL's "
    "/__markwright/health endpoint, and the intended frontend page through the proxy with "
    "/__markwright/client.js injected. Check the overlay and HMR if browser tools are "
    "available. Report the verified browser URL and validation limits, then immediately enter "
    "the task loop.\n"
    "4. Run the supplied executable with tasks next --project-root <absolute-frontend-root> "
    "--wait. This quietly waits and atomically claims a task, prints JSON with event: task and "
    "the full task, then exits. If the tool yields a running session, resume that same session "
    "with bounded waits; do not start a second waiter or end the turn because the queue is "
    "empty.\n"
    "5. Use the returned task ID, prompt, page URL, and selections to make appropriate frontend "
    "source edits and validate them. Optionally report progress with tasks progress TASK_ID "
    "--project-root <root> --message <message>.\n"
    "6. Record success with tasks complete TASK_ID --project-root <root> --result "
    "<truthful-summary> --changed-file <relative-source-path> --wait. Repeat --changed-file for "
    "multiple files. This acknowledges completion then waits for the next task; keep resuming "
    "the same tool session. On failure use tasks fail with --result, any changed files, and "
    "--wait. Only update tasks claimed by this session. Never hand-edit lifecycle JSON or "
    "commit .codex/tasks/.\n"
    "7. Recover unhealthy servers using their logs and reverify before resuming tasks next "
    "--wait. When asked to stop, interrupt the waiter and stop only servers and children you "
    "started. Clean up your processes if setup fails. Omit --wait when completing the final "
    "task at session end.\n"
    "\n"
    "Use the agent's normal permission and approval mechanisms for blocked commands. Ask only "
    "for concrete missing information or unresolved blockers. Keep handling browser feedback "
    "until explicitly asked to stop.";

}  // namespace

base::Result<std::vector<std::string>> splitAgentCommand(std::string_view command) {
  std::vector<std::string> words;
  char quote = 0;  // 0, '\'' or '"'
  // present marks that a word has begun even while it is still empty, so '' or "" yields an empty
  // word rather than nothing.
  bool present = false;
  std::string word;
  while (!command.empty()) {
    const base::Rune r = base::decodeRune(command);
    // An invalid byte is kept as it was typed and counts as an ordinary character.
    const std::string_view raw = command.substr(0, r.size);
    // Mapping an invalid byte to U+FFFD keeps it from matching any quote, backslash or space test
    // below.
    const char32_t c = r.valid ? r.value : 0xFFFD;

    // A backslash escapes only outside single quotes and only when something follows it; a
    // trailing backslash falls through and is kept as an ordinary character.
    if (c == '\\' && quote != '\'' && command.size() > 1) {
      const base::Rune next = base::decodeRune(command.substr(1));
      const char32_t n = next.valid ? next.value : 0xFFFD;
      if (n == '"' || n == '\\' || (quote == 0 && (n == '\'' || base::isSpace(n)))) {
        word.append(command.substr(1, next.size));
        present = true;
        command.remove_prefix(1 + next.size);
        continue;
      }
    }
    command.remove_prefix(r.size);

    if (quote != 0) {
      // The closing quote is dropped and the word goes on, so ab"c d"e gives the one word "abc
      // de".
      if (c == static_cast<char32_t>(quote)) {
        quote = 0;
      } else {
        word.append(raw);
      }
      present = true;
    } else if (c == '\'' || c == '"') {
      quote = static_cast<char>(c);
      present = true;
    } else if (base::isSpace(c)) {
      if (present) {
        words.push_back(std::move(word));
        word.clear();
        present = false;
      }
    } else {
      word.append(raw);
      present = true;
    }
  }
  // An open quote at the end fails the whole split, even when words were already collected.
  if (quote != 0) return base::fail("--agent has an unterminated quote");
  // The last word has no following blank to push it, so it is added here: codex 'fix it' '' gives
  // codex, fix it and an empty word.
  if (present) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> codexPermissions(std::string_view projectRoot) {
  std::string tasks(projectRoot);
  // A slash is added only when missing, so "/p" and "/p/" both give "/p/.codex/tasks".
  if (tasks.empty() || tasks.back() != '/') tasks += '/';
  tasks += ".codex/tasks";
  // Four -c pairs, each pair one override, with the task path passed through base::quote.
  return {
      "-c", "default_permissions=\"markwright\"",
      "-c", "permissions.markwright.extends=\":workspace\"",
      "-c", "permissions.markwright.filesystem={" + base::quote(tasks) + "=\"write\"}",
      "-c", "permissions.markwright.network.enabled=true",
  };
}

std::string agentPrompt(std::string_view executable, std::string_view projectRoot,
                        std::string_view target, std::string_view host, std::int64_t port) {
  // The order must match the placeholders in kPromptFormat; the port is written as a bare number,
  // every other value quoted.
  const std::string values[] = {base::quote(projectRoot), base::quote(executable),
                                base::quote(target), base::quote(host), std::to_string(port)};
  std::string out;
  out.reserve(kPromptFormat.size() + 256);
  std::size_t next = 0;
  // A % followed by q or d takes the next value and skips the letter; any other % is copied as is.
  for (std::size_t i = 0; i < kPromptFormat.size(); ++i) {
    if (kPromptFormat[i] == '%' && i + 1 < kPromptFormat.size() &&
        (kPromptFormat[i + 1] == 'q' || kPromptFormat[i + 1] == 'd')) {
      out += values[next++];
      ++i;
    } else {
      out += kPromptFormat[i];
    }
  }
  return out;
}

}  // namespace markwright::app
