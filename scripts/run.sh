#!/usr/bin/env bash
# The main job: set-up and build, then the demonstration job: the runner
# simulator starts a report server, reports a whole job to it through the
# client chain and writes the reports into $TMPDIR/new_halvex (/tmp without
# TMPDIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
export PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 bin/vrommel "$@"
