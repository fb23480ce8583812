// A stand-in coding agent for the launcher's tests. It writes what it was
// given to files named after $MW_RECORD: the arguments after its name, each
// followed by a NUL byte ($MW_RECORD), its working directory
// ($MW_RECORD.cwd), and the signals it has blocked or ignored and the
// descriptors it holds ($MW_RECORD.state). Then it exits with $MW_EXIT
// (default 0).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  // Look at the descriptors before opening anything ourselves.
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
      fds += std::string(fds.empty() ? "" : " ") + entry->d_name;
    }
    ::closedir(dir);
  }
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked, ignored;
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
    struct sigaction action;
    if (sig < 32 && ::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += " " + std::to_string(sig);
    }
  }

  const char* record = std::getenv("MW_RECORD");
  if (record == nullptr) return 100;
  {
    std::ofstream out(record, std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
  }
  char cwd[4096];
  std::ofstream(std::string(record) + ".cwd") << (::getcwd(cwd, sizeof cwd) ? cwd : "?");
  std::ofstream(std::string(record) + ".state")
      << "blocked:" << blocked << "\nignored:" << ignored << "\nfds: " << fds << "\n";
  const char* code = std::getenv("MW_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
