#!/usr/bin/env bash
# Set-up, build and run for a fresh Debian machine.
#   bash dev.sh demo   install what is missing, build, run the demo
#   bash dev.sh test   install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")"

APT_PACKAGES=(build-essential cmake pkg-config libfftw3-dev libgtest-dev libbenchmark-dev python3-dev python3-pip)
JOBS="${JOBS:-$(nproc)}"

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

install_python_package() {
    python3 -m pip install -q ".[test]"
}

build_cpp() {
    cmake -S . -B build/cpp -DCMAKE_BUILD_TYPE=Release -DSDK_BUILD_TESTS=ON -DSDK_BUILD_EXAMPLES=ON "$@" >/dev/null
    cmake --build build/cpp -j "$JOBS"
}

case "${1:-}" in
    demo)
        install_system_packages
        install_python_package
        python3 examples/demo.py
        ;;
    test)
        install_system_packages
        install_python_package
        build_cpp
        ctest --test-dir build/cpp --output-on-failure -j "$JOBS"
        python3 -m pytest -q tests/python
        ;;
    *)
        echo "usage: bash dev.sh demo|test" >&2
        exit 2
        ;;
esac
