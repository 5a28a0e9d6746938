#!/usr/bin/env bash
# The main job: set-up and build, then the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
export PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 bin/halvex-demo "$@"
