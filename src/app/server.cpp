#include "app/server.hpp"

namespace markwright::app {

base::Status runServer(const base::CancelToken&, const ServerOptions&) {
  return base::fail("the server is not built yet");
}

}  // namespace markwright::app
