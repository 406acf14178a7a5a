// The test server replaying tagged records ("tagged-records") for one benchmark: a single session
// that may take as long as the largest runs need.
#pragma once

#include "net/rpc/testing/testserverprocess.h"

namespace bench {

// Starts it; false (and the benchmark should skip) when it printed no port.
inline bool StartRecordsServer(net::testing::TestServerProcess* server) {
  return server->Start("/dev/null", {"--scenario", "tagged-records", "--timeout", "120",
                                     "--sessions", "1", "--max-seconds", "1800"});
}

}  // namespace bench
