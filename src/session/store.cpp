/*
 * Keeps tasks as JSON files under projectRoot/.codex/tasks, with one directory for each state in
 * kTaskStates; a task is in the state whose directory holds <id>.json. Enqueue creates pending
 * files. ClaimNext moves the oldest unclaimed pending task to working, and Progress rewrites the
 * working file in place. Finish writes the final file and then deletes the working one. Each move
 * writes the next state's file exclusively before deleting the old one, so an ID can briefly sit
 * in two directories. hasState checks are what keep a claim or a result from being repeated. Scan
 * reads every state for the page snapshot.
 */
#include "session/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/json_form.hpp"
#include "base/timestamp.hpp"

namespace markwright::session {
namespace {

constexpr std::string_view kClaimMessage = "The coding agent is applying visual feedback";
constexpr std::string_view kJsonSuffix = ".json";

struct DirEntry {
  std::string name;
  bool isDir;
};

// The entries of dir sorted by name in byte order, "." and ".." left out.
base::Result<std::vector<DirEntry>> listDirectory(const std::string& dir) {
  // O_DIRECTORY makes a non-directory fail here. After fdopendir succeeds, the DIR owns fd and
  // closedir releases both; only on its failure is fd closed by hand.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::posixError("open " + dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(base::posixError("open " + dir, err));
  }
  std::vector<DirEntry> entries;
  // Reset so that a nonzero errno after the loop means readdir failed, not that it reached the
  // end.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some filesystems leave the type unknown; fstatat does not follow links, so a link to a
    // directory counts as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(base::posixError("readdirent " + dir, err));
  // readdir gives no set order; sorting makes it fixed, and ClaimNext keeps this name order among
  // tasks with equal creation times.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool endsWithJson(std::string_view name) {
  return name.size() >= kJsonSuffix.size() &&
         name.substr(name.size() - kJsonSuffix.size()) == kJsonSuffix;
}

// Valid only after endsWithJson: "abc.json" yields "abc".
std::string_view stem(std::string_view name) {
  return name.substr(0, name.size() - kJsonSuffix.size());
}

base::Error alreadyExists() {
  return base::Error("task already exists", base::Cond::already_exists);
}

TaskStatus workingStatus(std::string_view id, std::string_view message) {
  return TaskStatus{std::string(id), AgentStatus(kAgentWorking), std::string(message), now()};
}

struct Candidate {
  std::string id;
  base::Timestamp created;
  TaskDocument doc;
};

}  // namespace

// The state directories are created in kTaskStates order, stopping at the first failure;
// projectRoot is kept as given.
base::Result<Store> NewStore(std::string projectRoot) {
  std::string root = base::joinPath(projectRoot, ".codex/tasks");
  for (const std::string_view state : kTaskStates) {
    if (auto made = base::makeDirectories(base::joinPath(root, state), 0755); !made) {
      return std::unexpected(base::Error::wrap("create task directory", made.error()));
    }
  }
  return Store(std::move(projectRoot), std::move(root));
}

// Builds root/state/id.json, for example root + "/pending/t1.json"; the ID is not checked here.
std::string Store::taskPath(std::string_view state, std::string_view id) const {
  std::string path = root_;
  path += '/';
  path += state;
  path += '/';
  path += id;
  path += kJsonSuffix;
  return path;
}

// lstat comes first so a link in place of a task file is refused rather than followed.
base::Result<TaskDocument> readTask(const std::string& path, std::string_view id) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(base::posixError("lstat " + path, errno));
  }
  const base::Error notRegular("task is not a regular file: " + path);
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular);
  // The name may be swapped for a link or a FIFO after the check: open
  // without following links or blocking, and check again what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives when the name is a link, so it is reported the same way as
    // any non-regular file.
    if (errno == ELOOP) return std::unexpected(notRegular);
    return std::unexpected(base::posixError("open " + path, errno));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(notRegular);
  }
  auto read = base::readDescriptor(fd, path);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;

  boost::json::value value;
  // A document that does not decode and one whose ID differs from the file name get the same
  // error.
  auto doc = TaskDocument::parse(text, &value);
  if (!doc) return std::unexpected(base::Error::wrap("invalid task " + path, doc.error()));
  auto task = decodeTask(std::move(value));
  if (!task || task->id != id) {
    return std::unexpected(base::Error("task ID does not match filename: " + path));
  }
  // The document, not the decoded Task, is returned, so later set calls edit the stored form.
  return std::move(*doc);
}

base::Result<Task> Store::Enqueue(const Submission& submission) const {
  // An empty prompt is refused before any ID is chosen or file touched.
  if (submission.prompt.empty()) return base::fail("feedback prompt is required");
  Task task;
  task.version = 1;
  // A valid client ID is reused, so a repeated submission with the same ID is refused below; any
  // other value gets a fresh ID.
  task.id = isTaskID(submission.clientId) ? submission.clientId : newID();
  // A plan takes "elements" when given and otherwise leaves selections as Task default-initializes
  // it. Any other type becomes a single task whose selections hold the one element, which may be
  // null.
  if (submission.type == "plan.submit") {
    task.type = "plan";
    if (submission.elements) task.selections = *submission.elements;
  } else {
    task.type = "single";
    task.selections = boost::json::array{submission.element};
  }
  task.status = std::string(kPending);
  task.createdAt = now();
  task.projectRoot = projectRoot_;
  task.prompt = submission.prompt;
  task.pageUrl = submission.pageUrl;
  task.viewport = submission.viewport;

  // Refuses an ID already present in any state. This is only an early answer; the exclusive write
  // below decides a race.
  for (const std::string_view state : kTaskStates) {
    const std::string path = taskPath(state, task.id);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return std::unexpected(alreadyExists());
    if (errno != ENOENT) return std::unexpected(base::posixError("stat " + path, errno));
  }
  auto text = encodeTask(task);
  if (!text) return std::unexpected(text.error());
  // Created exclusively: of two submissions of one ID at the same moment, the
  // second is refused instead of silently replacing the first.
  if (auto written =
          base::writeExclusiveJSON(taskPath(kPending, task.id), base::json::indent(*text));
      !written) {
    if (written.error().is(base::Cond::already_exists)) return std::unexpected(alreadyExists());
    return std::unexpected(written.error());
  }
  return task;
}

// lstat means a dangling link still counts as present; any error other than ENOENT fails the whole
// check.
base::Result<bool> Store::hasState(std::string_view id,
                                   std::initializer_list<std::string_view> states) const {
  for (const std::string_view state : states) {
    const std::string path = taskPath(state, id);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return std::unexpected(base::posixError("lstat " + path, errno));
  }
  return false;
}

// Lists pending files, reads each valid one and tries them oldest first. It returns the first it
// manages to claim, or an empty optional when none is left.
base::Result<std::optional<TaskDocument>> Store::ClaimNext(const base::CancelToken& token) const {
  const std::string pendingDir = base::joinPath(root_, kPending);
  auto entries = listDirectory(pendingDir);
  if (!entries) return std::unexpected(entries.error());

  std::vector<Candidate> candidates;
  for (const DirEntry& entry : *entries) {
    if (entry.isDir || !endsWithJson(entry.name)) continue;
    const std::string_view id = stem(entry.name);
    // Files whose stem is not a task ID are skipped without error.
    if (!isTaskID(id)) continue;
    auto doc = readTask(taskPath(kPending, id), id);
    if (!doc) {
      if (doc.error().is(base::Cond::not_found)) continue;  // claimed or removed meanwhile
      return std::unexpected(doc.error());
    }
    // An unreadable createdAt sorts as the oldest: with a at 5, b at 3 and c unparsable, the order
    // is c, b, a.
    auto created = base::parseTimestamp(doc->stringMember("createdAt"));
    candidates.push_back(
        {std::string(id), created ? *created : base::Timestamp::min(), std::move(*doc)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.created < b.created; });

  for (Candidate& c : candidates) {
    // Cancellation is checked only between candidates, not while listing or reading.
    if (token.cancelled()) return std::unexpected(base::CancelToken::cancelledError());
    // A pending file whose ID already has a later state is passed over, not claimed again.
    auto taken = hasState(c.id, {kWorking, kCompleted, kFailed});
    if (!taken) return std::unexpected(taken.error());
    if (*taken) continue;

    c.doc.setString("status", kWorking);
    c.doc.setString("startedAt", now());
    c.doc.setStatus("agentStatus", workingStatus(c.id, kClaimMessage));
    const std::string working = taskPath(kWorking, c.id);
    // Exclusive creation settles concurrent claims: the first writer of the working file owns the
    // task.
    if (auto created = base::writeExclusiveJSON(working, c.doc.storedText()); !created) {
      if (created.error().is(base::Cond::already_exists)) continue;  // another agent won
      return std::unexpected(base::Error::wrap("claim task " + c.id, created.error()));
    }
    // A result may have been saved for this ID while the claim was under way.
    auto finished = hasState(c.id, {kCompleted, kFailed});
    if (!finished) return std::unexpected(finished.error());
    if (*finished) {
      if (auto removed = base::removePath(working); !removed)
        return std::unexpected(removed.error());
      continue;
    }
    // A pending file already gone is fine; any other failure is reported although the working file
    // stays.
    if (auto removed = base::removePath(taskPath(kPending, c.id));
        !removed && !removed.error().is(base::Cond::not_found)) {
      return std::unexpected(base::Error::wrap(
          "task " + c.id + " is claimed but pending cleanup failed", removed.error()));
    }
    return std::optional<TaskDocument>(std::move(c.doc));
  }
  return std::optional<TaskDocument>();
}

// Refuses a malformed ID or one that already has a final result; otherwise reads its working file,
// failing if none exists.
base::Result<TaskDocument> Store::workingTask(std::string_view id) const {
  if (!isTaskID(id)) return base::fail("invalid task ID");
  auto finished = hasState(id, {kCompleted, kFailed});
  if (!finished) return std::unexpected(finished.error());
  const std::string name(id);
  if (*finished) return base::fail("task " + name + " already has a final result");
  auto doc = readTask(taskPath(kWorking, id), id);
  if (!doc) return std::unexpected(base::Error::wrap("read claimed task " + name, doc.error()));
  return doc;
}

// Atomic replacement lets a reader see either the old file or the new one, never a partial one.
base::Status Store::Progress(std::string_view id, std::string_view message) const {
  auto doc = workingTask(id);
  if (!doc) return std::unexpected(doc.error());
  doc->setStatus("agentStatus", workingStatus(id, message));
  return base::writeAtomicJSON(taskPath(kWorking, id), doc->storedText());
}

base::Status Store::Finish(std::string_view id, std::string_view finalState,
                           std::string_view result,
                           const std::vector<std::string>& changedFiles) const {
  if (finalState != kCompleted && finalState != kFailed) {
    return base::fail("final task state must be completed or failed");
  }
  auto doc = workingTask(id);
  if (!doc) return std::unexpected(doc.error());
  const std::string name(id);
  doc->setString("status", finalState);
  doc->setString("completedAt", now());
  doc->setString("result", result);
  doc->setStrings("changedFiles", changedFiles);
  // Exclusive, so a second Finish for the same ID cannot overwrite the first result.
  if (auto saved = base::writeExclusiveJSON(taskPath(finalState, id), doc->storedText()); !saved) {
    return std::unexpected(base::Error::wrap("save task " + name + " result", saved.error()));
  }
  // If this removal fails the result stays saved, and workingTask refuses further updates because
  // a final file exists.
  if (auto removed = base::removePath(taskPath(kWorking, id)); !removed) {
    return std::unexpected(base::Error::wrap(
        "task " + name + " result saved but working cleanup failed", removed.error()));
  }
  return {};
}

// States are read in kTaskStates order and insert_or_assign keeps the last one seen, so for an ID
// found twice the later state wins. The ID comes from the file's content, not its name. Unlistable
// directories, unparsable files and invalid IDs are skipped; other read errors fail the scan.
base::Result<ScanResult> Store::Scan() const {
  ScanResult tasks;
  for (const std::string_view state : kTaskStates) {
    // Like a glob: a directory that cannot be listed holds no files.
    auto entries = listDirectory(base::joinPath(root_, state));
    if (!entries) continue;
    for (const DirEntry& entry : *entries) {
      if (!endsWithJson(entry.name)) continue;
      const std::string path = base::joinPath(root_, state) + "/" + entry.name;
      auto text = base::readFile(path);
      if (!text) {
        if (text.error().is(base::Cond::not_found)) continue;  // moved on meanwhile
        return std::unexpected(text.error());
      }
      auto value = base::json::parse(*text);
      if (!value) continue;
      auto task = decodeTask(std::move(*value));
      if (!task || !isTaskID(task->id)) continue;
      std::string id = task->id;
      tasks.insert_or_assign(std::move(id), StoredTask{std::move(*task), std::string(state)});
    }
  }
  return tasks;
}

}  // namespace markwright::session
