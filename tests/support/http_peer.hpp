// A tiny HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests
// that need something to talk to: each request is handed to a handler whose
// raw answer is written back before the connection is closed. One thread
// serves connections one at a time; the destructor stops it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace markwright::testing {

struct PeerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct PeerAnswer {
  std::string raw;             // written as is
  bool hang = false;           // never answer; keep the connection open until the peer stops
  bool stopListening = false;  // close the listener after answering: later connects fail
};

// A complete response with Content-Length and "Connection: close".
std::string httpAnswer(int status, const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

class HttpPeer {
 public:
  using Handler = std::function<PeerAnswer(const PeerRequest&)>;

  explicit HttpPeer(Handler handler);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + address(); }

  // Every request received so far.
  std::vector<PeerRequest> requests() const;

 private:
  void serve();

  Handler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<PeerRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace markwright::testing
