/*
 * Stops a previously registered instance. confirms checks the identity endpoint at the recorded
 * URL; stopRegistered then posts the shutdown request and polls that identity endpoint until it no
 * longer confirms or kReleaseLimit passes. Transport failures are read as a stale record, except
 * for time-outs and an ended context.
 */
#include "instance/replace.hpp"

#include "instance/http_client.hpp"
#include "instance/record.hpp"

namespace markwright::instance {
namespace {

constexpr std::string_view kInstancePath = "/__markwright/instance";
constexpr std::string_view kShutdownPath = "/__markwright/shutdown";

// Whether whatever answers at url is a Markwright instance for target.
std::expected<bool, TransportError> confirms(const Context& ctx, std::string_view target,
                                             const std::string& url, std::string_view token) {
  auto answer = sendRequest(ctx, "GET", url + std::string(kInstancePath), token, kRequestLimit);
  if (!answer) return std::unexpected(answer.error());
  // A status other than 200, or a body without a matching "application" and "target", means some
  // other program answers at that address.
  if (answer->status != 200) return false;
  const auto members = textMembers(answer->body, {"application", "target"});
  return members && members->contains("application") &&
         members->at("application") == "markwright" && members->contains("target") &&
         members->at("target") == target;
}

}  // namespace

base::Status stopRegistered(const Context& ctx, std::string_view target, const std::string& url,
                            std::string_view token) {
  auto first = confirms(ctx, target, url, token);
  if (!first) {
    // A time-out is reported rather than taken as a stale record, since the peer may still hold
    // the address.
    if (first.error().kind == TransportError::timeout) {
      return std::unexpected(
          base::Error::wrap("previous Markwright is unresponsive", first.error().error));
    }
    if (ctx.done()) return std::unexpected(ctx.error());
    return {};  // nothing listens there any more: the record is stale
  }
  if (!*first) return {};  // something else answers there; leave it alone

  auto shutdown = sendRequest(ctx, "POST", url + std::string(kShutdownPath), token, kRequestLimit);
  if (!shutdown) {
    return std::unexpected(base::Error::wrap("stop previous Markwright", shutdown.error().error));
  }
  if (shutdown->status != 202) {
    return base::fail("previous Markwright refused replacement: HTTP " +
                      std::to_string(shutdown->status));
  }

  // Polls every kPollInterval; a failed connection or an answer that no longer confirms means the
  // listener is gone.
  const auto deadline = Context::Clock::now() + kReleaseLimit;
  while (Context::Clock::now() < deadline) {
    auto check = confirms(ctx, target, url, token);
    if (!check || !*check) {
      // A check that the context cut short proves nothing about the peer.
      if (!check && ctx.done()) return std::unexpected(ctx.error());
      return {};
    }
    // waitFor returns true only when the context ended during the pause.
    if (ctx.waitFor(kPollInterval)) return std::unexpected(ctx.error());
  }
  return base::fail("previous Markwright did not release its listener");
}

}  // namespace markwright::instance
