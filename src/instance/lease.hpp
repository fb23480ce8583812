// The single-instance lease: at most one server serves a target key, and the
// newest one wins.
//
// A server takes the lease with Acquire before it listens. Acquire locks the
// key's lock file in the runtime directory (retrying every 50 ms), reads the
// key's record and, when the record names a live instance for the key, asks
// that instance to shut down and waits until it has released its listener.
// The server then listens, publishes its own record (Publish), starts
// serving and calls Ready, which releases the lock so that a newer server
// can replace it in turn. While serving, handle() answers the two lease
// endpoints; an authorised shutdown request fires Replaced(). Close (also
// run by the destructor) releases whatever is still held.
//
// Acquire, Publish, Ready and Close belong to the thread that drives the
// server; handle() and Replaced() may be used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "instance/context.hpp"
#include "instance/record.hpp"

namespace markwright::instance {

// What the lease handler needs of an HTTP request.
struct LeaseRequest {
  std::string method;
  std::string path;          // percent-decoded request path, without the query
  std::string origin;        // "Origin" header, empty when absent
  std::string secFetchSite;  // "Sec-Fetch-Site" header, empty when absent
  std::optional<std::string> authorization;
};

// A complete answer: status, headers in order, body.
struct LeaseResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Lease {
 public:
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Writes this instance's record: its target key, the token and the base
  // URL of the listener bound to address ("127.0.0.1:3100", "[::]:3100"; an
  // unspecified host is published as 127.0.0.1 or ::1). Call once the
  // listener is open, before Ready.
  base::Status Publish(std::string_view address);

  // Answers "/__markwright/instance" (GET: who we are) and
  // "/__markwright/shutdown" (POST: give way; fires Replaced) for requests
  // that carry "Authorization: Bearer <token>" and neither "Origin" nor
  // "Sec-Fetch-Site"; 403 or 405 otherwise. Returns nullopt for every other
  // path: the request goes on to the next handler unchanged. Thread-safe.
  std::optional<LeaseResponse> handle(const LeaseRequest& request);

  // Releases the lock: from now on a newer instance may replace this one.
  base::Status Ready();

  // Cancelled once, when the first authorised shutdown request arrives.
  const base::CancelToken& Replaced() const { return replaced_; }

  // Releases the lock if still held; harmless after Ready and when repeated.
  void Close();

  const std::string& targetKey() const { return record_.target; }
  const std::string& recordPath() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, std::string_view target);
  Lease(int lockFd, std::string path, Record record);

  int lockFd_ = -1;   // driver thread only
  std::string path_;  // the record file
  Record record_;     // target and token fixed before serving; url set by Publish
  base::CancelToken replaced_;
};

// Takes the lease for target's key within ctx, stopping the previous
// instance for the key if one is registered and still answers. On success
// that instance has released its listener (or was not running). Errors:
// TargetKey's and runtimeDirectory's, "acquire frontend instance lock: %w"
// (also when ctx ends while the lock is held elsewhere), a failing random
// source or record read, and stopRegistered's. The lock is released on
// every failure.
base::Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, std::string_view target);

}  // namespace markwright::instance
