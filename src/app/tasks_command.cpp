#include "app/tasks_command.hpp"

namespace markwright::app {

base::Status runTasks(const base::CancelToken&, const std::vector<std::string>&, std::ostream&,
                      std::ostream&) {
  return base::fail("the task tool is not built yet");
}

}  // namespace markwright::app
