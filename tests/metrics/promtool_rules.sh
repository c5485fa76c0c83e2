#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The shipped alert rules: promtool's check of the rule file, then its rule
# tests (tests/metrics/alerts_test.yml), each alert on series that must and
# must not make it fire. Without promtool the test skips (status 77), and
# with CI=true it fails.
# usage: promtool_rules.sh SOURCE_DIR
set -eu
src=$1
promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
    if [ "${CI:-}" = true ]; then
        echo "FAIL: promtool (Debian's prometheus) is not installed; CI=true"
        exit 1
    fi
    echo "SKIP: promtool (Debian's prometheus) is not installed"
    exit 77
fi
"$promtool" check rules "$src/contrib/prometheus/vorlok-alerts.yml"
cd "$src/tests/metrics"
"$promtool" test rules alerts_test.yml
