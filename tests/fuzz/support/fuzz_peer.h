// A peer for harnesses of network clients: a child process that listens on
// ports of both families (inside the harness's own network namespace) and answers
// every connection with bytes the harness set for the run: the first
// connection to a port gets the port's first payload, the next the second,
// the last one repeats. It sends at once, reads and drops what the client
// sends, half-closes after the payload and closes when the client does.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

// Forks the peer; call from LLVMFuzzerInitialize after fuzz_isolate(FUZZ_NET).
void fuzz_peer_start(const std::vector<uint16_t> &ports);
// Payloads of a port (by its index in the list given to start) for the next run.
void fuzz_peer_set(int port_index, const std::vector<std::string> &payloads);
// After the run, once the client's descriptors are closed: waits until every
// connection was served and closed, so that none carries over to the next run.
void fuzz_peer_wait_idle();

// A transfer client may only end with one of its specified statuses
// (0, 241 to 244); anything else is a finding.
void fuzz_expect_transfer_status(const char *applet, int status);
