// meridian: tells the time on seven paths and serves one directory over HTTP/1.x.
#include <unistd.h>

#include "base/memory.h"
#include "main/descriptor_limit.h"
#include "main/lifecycle.h"
#include "main/options.h"
#include "main/run_http.h"

int main(int argc, char** argv) {
  base::TuneAllocator();
  // On failure the server still runs, within the limit it was given.
  (void)app::RaiseDescriptorLimit();
  app::InstallProcessSignals();
  app::ReportTimeZone();
  app::ParseCommandLine(argc, argv);
  app::LogConfiguration();
  app::StartTask(app::RunHttp);
  app::Leave(app::WaitForTermination());
}
