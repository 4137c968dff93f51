"""check_one_definition.py on two small programs: an inline function of one
name defined in two headers, and one header included by two sources."""
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE.parent / "check_one_definition.py"
# What the SDK_DETECT_ODR build adds (line information in DWARF 4), unoptimised
# as that build is, so that every object keeps its own copy of the function.
FLAGS = ["-std=c++17", "-O0", "-g", "-gdwarf-4"]
SYMBOL = "_Z14fixture_offseti"  # fixture_offset(int)


def compile_objects(folder, *sources):
    objects = []
    for source in sources:
        obj = folder / source.replace(".cpp", ".o")
        subprocess.run(["g++", *FLAGS, "-c", str(HERE / source), "-o", str(obj)], check=True)
        objects.append(str(obj))
    return objects


def check(objects):
    return subprocess.run([sys.executable, str(SCRIPT), *objects], capture_output=True, text=True)


def definition_place(header):
    lines = (HERE / header).read_text().splitlines()
    line = next(number for number, text in enumerate(lines, 1) if "fixture_offset" in text)
    return f"{HERE / header}:{line}"


def code_size(obj):
    listing = subprocess.run(["nm", "-S", "--defined-only", obj], check=True, capture_output=True, text=True)
    return next(row.split()[1] for row in listing.stdout.splitlines() if row.endswith(" " + SYMBOL))


def test_one_inline_function_from_two_headers_is_named_at_both(tmp_path):
    objects = compile_objects(tmp_path, "use_first.cpp", "use_second.cpp")
    # Copies of one size: a check that compares sizes would let them pass.
    assert code_size(objects[0]) == code_size(objects[1])
    result = check(objects)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"one symbol, several definitions: fixture_offset(int) ({SYMBOL})" in result.stderr
    for header in ("first.hpp", "second.hpp"):
        assert definition_place(header) in result.stderr, header


def test_one_header_included_by_two_sources_passes(tmp_path):
    result = check(compile_objects(tmp_path, "use_first.cpp", "use_first_again.cpp"))
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout == ("check_one_definition: 1 vague-linkage symbols in 2 objects, "
                             "each defined at one source location\n")
