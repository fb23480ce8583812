/*
 * Runs a minimal HTTP/1.1 server on raw POSIX sockets. The constructor binds a loopback listener
 * and starts one thread running serve. That thread accepts connections one at a time and reads
 * only up to the blank line ending the head. It parses the head into a PeerRequest, records it
 * under the mutex, asks the handler for an answer and sends it before closing. An eventfd polled
 * alongside every wait lets the destructor wake that thread at any point, and connections the
 * handler chose to hang stay open until serve returns.
 */
#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace markwright::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t\r");
  // Strips leading spaces and tabs and trailing spaces, tabs and carriage returns; an all-blank
  // string gives empty, e.g. " text/html" with a trailing CR becomes "text/html".
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool parseHead(const std::string& head, PeerRequest& request) {
  std::size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  // The request line splits at its first two spaces: "GET /x HTTP/1.1" gives method GET and target
  // /x; fewer than two spaces rejects the head.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // Each later line is a header: lines without a colon are skipped, names are lower-cased and a
  // repeated name keeps its last value.
  while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  return true;
}

}  // namespace

std::string httpAnswer(int status, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  // The reason phrase is always Status and the caller's headers come before the fixed ones:
  // httpAnswer(404, "no") yields the status line, Content-Length: 2, Connection: close, a blank
  // line and no.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

HttpPeer::HttpPeer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port stays zero so the system picks a port, which getsockname then reads back; any failed
  // step throws.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http peer: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { serve(); });
}

HttpPeer::~HttpPeer() {
  const std::uint64_t one = 1;
  // Adding one to the eventfd makes it readable, which wakes whichever poll in serve is waiting.
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(stopFd_);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpPeer::serve() {
  std::vector<int> hanging;
  // Waits until fd is readable; false when the peer is being stopped.
  const auto waitReadable = [this](int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    // poll is retried after errors such as EINTR; any event on the stop fd counts as stopping,
    // even if fd is also ready.
    return fds[1].revents == 0;
  };
  while (listenFd_ >= 0 && waitReadable(listenFd_)) {
    const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string data;
    bool stopping = false;
    // Only the head is read; a body the client sends is never consumed.
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (!waitReadable(conn)) {
        stopping = true;
        break;
      }
      char buf[4096];
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    PeerRequest request;
    // Connections closed before a complete head, or with an unparsable request line, are dropped
    // without being recorded; a stop during the read ends serving.
    if (stopping || data.find("\r\n\r\n") == std::string::npos ||
        !parseHead(data.substr(0, data.find("\r\n\r\n") + 2), request)) {
      ::close(conn);
      if (stopping) break;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so requests() includes it even when the answer hangs.
      requests_.push_back(request);
    }
    const PeerAnswer answer = handler_(request);
    if (answer.hang) {
      hanging.push_back(conn);
      continue;
    }
    std::string_view out = answer.raw;
    while (!out.empty()) {
      // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE; a failed send
      // abandons the rest of the answer.
      const ssize_t n = ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
    if (answer.stopListening) {
      ::close(listenFd_);
      // Setting -1 ends the accept loop and tells the destructor the listener is already closed.
      listenFd_ = -1;
    }
  }
  // Hanging connections close only here, after the loop ends through a stop or stopListening.
  for (int fd : hanging) ::close(fd);
}

}  // namespace markwright::testing
