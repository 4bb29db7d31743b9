/*
 * Runs CheckMetricsEndpoint over two lists of endpoint texts, one that must pass and one that must
 * fail. The tests look only at whether an error comes back, not at its wording.
 */
#include "pkg/instance/metrics_endpoint.h"

#include <string>

#include "gtest/gtest.h"

namespace agent::instance {
namespace {

TEST(CheckMetricsEndpointTest, HostWithOptionalPort) {
  for (const std::string endpoint :
       {"localhost:2004", "localhost", "[::1]:2004", "[::1]", "10.0.0.7:9100", "vask-7.internal:1",
        "metrics_host:65535", "[fe80::1]:2004"}) {
    // An error converts to true, so false means the endpoint was accepted.
    EXPECT_FALSE(CheckMetricsEndpoint(endpoint)) << endpoint;
  }
}

TEST(CheckMetricsEndpointTest, AnythingElseIsRejected) {
  // Between them the texts reach each error return: "[::1" is unclosed, "[::1]2004" has text after
  // the bracket, and "::1:2004" has an empty host because its first character is the colon.
  for (const std::string endpoint : {"h/x?y=",
                                     "h:0",
                                     "h:70000",
                                     "h:",
                                     ":2004",
                                     "",
                                     "h:20 04",
                                     "h:-1",
                                     "h:+80",
                                     "h:2004/x",
                                     "user@h:2004",
                                     "h#x",
                                     "[::1",
                                     "[not-v6]:2004",
                                     "[::1]2004",
                                     "[::1]:0",
                                     "::1:2004",
                                     "h:2004:1",
                                     "h:99999999999999999999",
                                     "http://h:2004"}) {
    EXPECT_TRUE(CheckMetricsEndpoint(endpoint)) << endpoint;
  }
}

}  // namespace
}  // namespace agent::instance
