// The status record the service reports: controls accepted by state, the checkpoint counter that
// every pending report advances, and the fixed fields.
#include "app/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::StartsWith;

namespace {

using namespace svcmgr;

constexpr uint32_t kStopAndShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

TEST(ServiceStatusTest, ALifeFromStartToStop) {
  ServiceStatus record;
  struct Report {
    uint32_t state, exitCode, waitHint;
    uint32_t accepted, checkPoint;
  };
  const Report reports[] = {
      {SERVICE_START_PENDING, 0, 4000, 0, 1},                 // the process's first report
      {SERVICE_START_PENDING, 0, 0, 0, 2},                    // interrogated while starting
      {SERVICE_RUNNING, 0, 0, kStopAndShutdown, 0},           // running: no checkpoint
      {SERVICE_RUNNING, 0, 0, kStopAndShutdown, 0},           // interrogated: counter untouched
      {SERVICE_STOP_PENDING, 0, 21000, kStopAndShutdown, 3},  // stop control
      {SERVICE_STOP_PENDING, 0, 21000, kStopAndShutdown, 4},  // shutdown control: fresh checkpoint
      {SERVICE_STOPPED, 1, 0, kStopAndShutdown, 0},           // failure
  };
  for (const Report& r : reports) {
    SCOPED_TRACE(r.checkPoint);
    svcmgr::SERVICE_STATUS s = record.fill(r.state, r.exitCode, r.waitHint);
    EXPECT_EQ(s.serviceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(s.currentState, r.state);
    EXPECT_EQ(s.controlsAccepted, r.accepted);
    EXPECT_EQ(s.win32ExitCode, r.exitCode);
    EXPECT_EQ(s.serviceSpecificExitCode, 0u);
    EXPECT_EQ(s.checkPoint, r.checkPoint);
    EXPECT_EQ(s.waitHint, r.waitHint);
  }
}

// Without a dispatcher the manager refuses the report: the failure is raised with its context.
TEST(ServiceStatusTest, FailedReportRaisesWithContext) {
  ServiceStatus record;
  try {
    record.report(SERVICE_RUNNING, 0, 0);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), StartsWith("reportStatus:SetServiceStatus => "));
  }
}

}  // namespace
