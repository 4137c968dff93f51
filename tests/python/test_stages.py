"""The suite knows which stage runs it: the long-signal cases are skipped only
where the module under test is the sanitizer build, which names
AddressSanitizer's runtime among the libraries it needs."""
import stages


def test_the_stage_follows_the_module_under_test(sdk):
    with open(sdk.__file__, "rb") as module:
        built_with_sanitizer = b"libasan.so" in module.read()
    assert stages.SANITIZED == built_with_sanitizer
