// The process entry of the Korimo data source: the host starts this
// executable, and it serves the plugin protocol until the host stops it. The
// libraries below never end the process; the exit status comes back here.
#include <csignal>
#include <string>
#include <vector>

#include "backend/datasource/datasource.h"
#include "backend/log/log.h"
#include "backend/metrics/defaults.h"
#include "pluginclient/instance.h"

namespace {
constexpr char kPluginID[] = "vantor-korimo-datasource";
}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  backend::log::Init();
  // The start-up metrics exist before the first collection.
  backend::metrics::DefaultRegistry();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  backend::datasource::ManageOpts opts;
  backend::RunOutcome outcome =
      backend::datasource::Manage(kPluginID, pluginclient::NewDataSourceInstance, std::move(opts),
                                  argc > 0 ? argv[0] : kPluginID, args);
  if (outcome.error) backend::log::Default()->Error(outcome.error->Text());
  return outcome.exit_code;
}
