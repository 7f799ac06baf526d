#!/bin/sh
# Runs the pytest suite of the Python module (see CMakeLists.txt here):
#   run_pytest.sh PYTHON MISSING TESTS MODULE_DIR BUILD_DIR SOURCE_DIR
# PYTHON is the interpreter the module was built for; MISSING, when not
# empty, why the module is not there. Exits 77 (ctest: skipped) with the
# reason when the module, numpy or pytest is missing, or when pytest finds no
# test (its exit status 5); else with pytest's status.
python=$1 missing=$2 tests=$3 module_dir=$4 build_dir=$5 source_dir=$6

skip() {
  echo "python tests skipped: $1"
  exit 77
}

[ -z "$missing" ] || skip "$missing"
"$python" -c "import numpy, pytest" 2>/dev/null \
  || skip "$python lacks numpy or pytest (Debian: python3-numpy, python3-pytest)"

cd "$build_dir" || exit 1
# No cache in the source tree; skipped tests listed with their reasons.
PYTHONPATH=$module_dir VELLOTAP_BUILD_DIR=$build_dir VELLOTAP_SOURCE_DIR=$source_dir \
  "$python" -m pytest -p no:cacheprovider -rs -q "$tests"
status=$?
[ "$status" -ne 5 ] || skip "pytest found no tests in $tests"
exit "$status"
