#!/usr/bin/env bash
# Writes the seed corpus of corvi_metrics_fuzz: metrics pages, one a file,
# with every family the performance reader needs, histograms, comments,
# odd label and value forms, and pages it refuses.
#
#   cmd/corvi/diagnostics/testdata/fuzz/make.sh
set -euo pipefail
cd "$(dirname "$0")"
t=corvi_metrics_fuzz
rm -rf $t
mkdir $t

id='method="GET",target="/a",status_class="2xx"'
required="corvane_process_start_time_seconds 1700000000
corvane_http_requests_total{$id} 3
corvane_http_request_duration_seconds_count{$id} 3
corvane_http_request_database_duration_seconds_count{$id} 3
corvane_http_request_database_queries_count{$id} 3
"
tab=$'\t' cr=$'\r'
# seed NAME TEXT: TEXT as it is.
seed() { printf '%s' "$2" >"$t/$1"; }

seed required "$required"
seed histograms "# HELP corvane_http_request_duration_seconds Request duration.
# TYPE corvane_http_request_duration_seconds histogram
${required}corvane_http_request_duration_seconds_bucket{$id,le=\"0.005\"} 0
corvane_http_request_duration_seconds_bucket{$id,le=\"0.1\"} 2
corvane_http_request_duration_seconds_bucket{$id,le=\"0.5\"} 3
corvane_http_request_duration_seconds_bucket{$id,le=\"+Inf\"} 3
corvane_http_request_duration_seconds_sum{$id} 0.75
corvane_http_request_database_duration_seconds_bucket{$id,le=\"0.01\"} 1
corvane_http_request_database_duration_seconds_bucket{$id,le=\"+Inf\"} 3
corvane_http_request_database_duration_seconds_sum{$id} 0.02
corvane_http_request_database_queries_bucket{$id,le=\"1\"} 1
corvane_http_request_database_queries_bucket{$id,le=\"10\"} 3
corvane_http_request_database_queries_bucket{$id,le=\"+Inf\"} 3
corvane_http_request_database_queries_sum{$id} 12
"
seed many-routes "${required}corvane_http_requests_total{method=\"POST\",target=\"/b\",status_class=\"5xx\"} 10
corvane_http_requests_total{method=\"PUT\",target=\"/c\",status_class=\"4xx\"} 7.9
corvane_http_request_duration_seconds_count{method=\"POST\",target=\"/b\",status_class=\"5xx\"} 10
corvane_http_request_duration_seconds_bucket{method=\"POST\",target=\"/b\",status_class=\"5xx\",le=\"1\"} 4
corvane_http_request_duration_seconds_bucket{method=\"POST\",target=\"/b\",status_class=\"5xx\",le=\"+Inf\"} 10
corvane_db_pool_open_connections{pool=\"main\"} 5.5
corvane_db_pool_idle 0x1p-2
corvane_db_pool_wait_count 12
"
seed line-forms "${required}   $tab  $cr
corvane_http_requests_total{method=\"POST\",target=\"/b\",status_class=\"5xx\"}${tab}12$cr
corvane_http_requests_total{method=\"PUT\",target=\"/c\",} 7.9
corvane_http_requests_total{} 0
corvane_http_requests_total{method=\"GET\", target=\"/d\"} 4
other_family{le=\"nonsense\"} 1
  corvane_process_start_time_seconds   1700000001  "
seed label-escapes "${required}corvane_http_requests_total{method=\"GET\",target=\"/a\\\"b\\\\c\\nd\",status_class=\"2xx\"} 1
corvane_http_requests_total{method=\"GET\",target=\"/café\",status_class=\"2xx\"} 1
"
seed values "${required}corvane_db_pool_a 1e308
corvane_db_pool_b 1.5E-3
corvane_db_pool_c +1
corvane_db_pool_d 18446744073709551616
corvane_http_requests_total{$id} 1700000000 1700000000000
"
seed refused-value "${required}corvane_db_pool_open NaN
"
seed refused-labels "${required}x{a=\"b\" 1
"
seed missing-family "corvane_process_start_time_seconds 1700000000
corvane_http_requests_total{$id} 3
"
seed empty ""

# Two scrapes of one server in one page, the second with more requests:
# the target analyses its first half against the whole, so the route
# analysis sees traffic between them. Both halves are one length.
scrape() {
  local n=$1 sum=$2 page="corvane_process_start_time_seconds 1700000000
" route family
  for route in "$id" 'method="POST",target="/b",status_class="5xx"'; do
    page+="corvane_http_requests_total{$route} $n
"
    for family in duration_seconds database_duration_seconds database_queries; do
      page+="corvane_http_request_${family}_bucket{$route,le=\"0.5\"} 1
corvane_http_request_${family}_bucket{$route,le=\"+Inf\"} $n
corvane_http_request_${family}_sum{$route} $sum
corvane_http_request_${family}_count{$route} $n
"
    done
  done
  printf '%s' "$page"
}
seed two-scrapes "$(scrape 3 0.75; scrape 9 2.25)"
