"""An OpenMetrics endpoint on 127.0.0.1 for the database metrics collector's tests.

Serves a fixed set of families with the client library's own OpenMetrics encoder and content
type. Binds port 0 and prints the port on the first line of its output; runs until it is
ended. Run with the system interpreter (/usr/bin/python3), which has the library installed.
"""

import http.server
import sys

from prometheus_client.core import (CollectorRegistry, CounterMetricFamily,
                                    GaugeMetricFamily, HistogramMetricFamily,
                                    SummaryMetricFamily)
from prometheus_client.openmetrics.exposition import CONTENT_TYPE_LATEST, generate_latest


class Families:
    """The families of every scrape; the values are the tests' fixtures."""

    def collect(self):
        started = CounterMetricFamily(
            "zarvo_dbms_vask_transactions_started",
            "Transactions started (test peer)", labels=["db"])
        # A sample with its own time: 999 ms past a whole second.
        started.add_metric(["vask7"], 41, created=1700000000.5,
                           timestamp=1700000123.999)
        started.add_metric(["system"], 2)
        yield started

        idle = GaugeMetricFamily(
            "zarvo_dbms_vask_connections_idle",
            "Idle pooled connections (test peer)")
        idle.add_metric([], -3)
        yield idle

        latency = SummaryMetricFamily(
            "zarvo_dbms_vask_query_latency", "Query latency (test peer)",
            labels=["kind"])
        latency.add_metric(["read"], count_value=12, sum_value=3.5)
        yield latency

        sizes = HistogramMetricFamily(
            "zarvo_dbms_vask_result_rows", "Rows per result (test peer)")
        sizes.add_metric([], buckets=[("1.0", 4), ("10.0", 9), ("+Inf", 11)],
                         sum_value=58)
        yield sizes


REGISTRY = CollectorRegistry()
REGISTRY.register(Families())


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = generate_latest(REGISTRY)
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPE_LATEST)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
