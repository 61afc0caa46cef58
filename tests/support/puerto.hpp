// Whether a listening port belongs to the service under test. Other programs on a shared machine may hold
// the metrics port, and then /metrics tells nothing about the service that the test started.
#pragma once

namespace testsupport {

// True when a child process of this test listens on TCP `port`.
bool PuertoDeUnHijo(int port);

}  // namespace testsupport
