#!/usr/bin/env bash
# Set-up, build and run for a fresh Debian machine.
#   bash dev.sh demo   install what is missing, build, run the demo
#   bash dev.sh test   install what is missing, build, run every test (Release,
#                      then unoptimised under the sanitizers)
# The Python package and what its tests need go into the virtual environment
# .venv, made with the python3 on PATH: Debian's own python3 refuses pip
# installs outside one ("externally-managed-environment").
set -euo pipefail
cd "$(dirname "$0")"

APT_PACKAGES=(build-essential cmake pkg-config libfftw3-dev libgtest-dev libbenchmark-dev python3-dev python3-pip python3-venv)
JOBS="${JOBS:-$(nproc)}"
VENV="$PWD/.venv"
PYTHON="$VENV/bin/python"

install_system_packages() {
    local missing=()
    for package in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

make_virtual_environment() {
    "$PYTHON" -c "" 2>/dev/null && return
    rm -rf "$VENV"
    python3 -m venv "$VENV"
}

# The build requirements are installed beside the test requirements and the
# package builds without isolation: its CMake folder (build/<wheel tag>) then
# keeps the same nanobind from run to run, and a re-run rebuilds only what changed.
install_python_package() {
    make_virtual_environment
    "$PYTHON" -c "import nanobind, numpy, pytest, scikit_build_core" 2>/dev/null ||
        "$PYTHON" -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" numpy pytest
    "$PYTHON" -m pip install -q --no-build-isolation ".[test]"
}

build_cpp() {
    cmake -S . -B build/cpp -DCMAKE_BUILD_TYPE=Release -DSDK_BUILD_TESTS=ON -DSDK_BUILD_EXAMPLES=ON "$@" >/dev/null
    cmake --build build/cpp -j "$JOBS"
}

# ctest fails when it finds no tests (a test program that registered none, a
# wrong folder) instead of reporting success.
run_ctest() {
    ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$JOBS"
}

# pytest leaves file descriptor 2 alone (--capture=sys), so that a report
# written there by a process that dies (a sanitizer, the C library's heap
# checks) reaches the log, and names each test as it starts (-v), so that the
# line before such a report names the test that ran into it; Python's fault
# handler adds the Python traceback.
run_pytest() {
    "$PYTHON" -m pytest -v --capture=sys -p no:cacheprovider "$@"
}

SANITIZED_MODULE_DIR="$PWD/build/sanitize/py"

# The interpreter with the sanitizer runtimes preloaded and the sanitizer
# build's module first on its path.
sanitized() {
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1 \
        PYTHONPATH="$SANITIZED_MODULE_DIR" "$@"
}

# Fails unless the module that Python imports is the sanitizer build's: the
# one installed in .venv would pass every test without being checked.
check_sanitized_module() {
    sanitized "$PYTHON" -c '
import os, sys
import sdk_python3_module as module
folder = os.path.dirname(os.path.realpath(module.__file__))
if folder != os.path.realpath(sys.argv[1]):
    sys.exit(f"the sanitizer stage would test {module.__file__}, not the module built in {sys.argv[1]}")
' "$SANITIZED_MODULE_DIR"
}

# Both suites again on an unoptimised build under AddressSanitizer and
# UndefinedBehaviorSanitizer: every out-of-bounds access or undefined operation
# stops the run. Its objects are first checked that one symbol never has
# definitions from two source locations (two inline functions of one name
# would link as either body for every caller, which only an unoptimised build
# calls); the check itself is tried first on a fixture that has such a symbol
# and one that has none. The Python suite runs against that module, with the
# sanitizer runtime preloaded into the interpreter; the sanitizers abort.
run_sanitized_suites() {
    cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DSDK_SANITIZE=ON -DSDK_DETECT_ODR=ON \
        -DSDK_BUILD_TESTS=ON -DSDK_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PYTHON" \
        -DSDK_PYTHON_OUTPUT_DIR="$SANITIZED_MODULE_DIR" >/dev/null
    cmake --build build/sanitize -j "$JOBS"
    check_sanitized_module
    run_pytest tests/odr_fixture
    "$PYTHON" tests/check_one_definition.py build/sanitize/CMakeFiles/sdkcore.dir \
        build/sanitize/src/module/CMakeFiles build/sanitize/tests/cpp/CMakeFiles
    run_ctest build/sanitize
    sanitized run_pytest tests/python
}

case "${1:-}" in
    demo)
        install_system_packages
        install_python_package
        "$PYTHON" examples/demo.py
        ;;
    test)
        install_system_packages
        install_python_package
        build_cpp
        run_ctest build/cpp
        run_pytest tests/python
        run_sanitized_suites
        ;;
    *)
        echo "usage: bash dev.sh demo|test" >&2
        exit 2
        ;;
esac
