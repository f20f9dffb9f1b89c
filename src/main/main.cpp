// meridian: tells the time on seven paths and serves one directory over HTTP/1.x.
#include <malloc.h>
#include <unistd.h>

#include "main/descriptor_limit.h"
#include "main/lifecycle.h"
#include "main/options.h"
#include "main/run_http.h"

int main(int argc, char** argv) {
  // Each compressed answer allocates and frees about 256 KiB of compressor state; keep
  // freed memory for the next one instead of handing it back and faulting it in again.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // On failure the server still runs, within the limit it was given.
  (void)app::RaiseDescriptorLimit();
  app::InstallProcessSignals();
  app::ReportTimeZone();
  app::ParseCommandLine(argc, argv);
  app::LogConfiguration();
  app::StartTask(app::RunHttp);
  app::Leave(app::WaitForTermination());
}
