"""Every public function of the compiled modules, called with generated bad input."""
import importlib

import pytest
from hypothesis import given
from hypothesis import strategies as st

from fuzz import any_value, exercise, fuzz_settings, signature_params, streams, tasks

MODULES = [
    "tessary.components.filters",
    "tessary.components.sorters",
    "tessary.components.progress",
    "tessary.components.loaders",
    "tessary.components.preprocess",
    "tessary.components.feeds",
    "tessary.components.printers",
    "tessary.models.ner",
    "tessary.models.dep",
    "tessary.models.textcat",
    "tessary.models.tag",
    "tessary._hashing",
    "tessary._terminal",
]

# Calls that would touch the outside world or end the test process by design
# are left to their own module's tests.
SKIP = {
    # These build a list as long as a number they are given, as the host would
    # (partition_all's batch, a text's tokens): a generated 2**31 is gigabytes.
    "tessary.models.dep.predict",
    "tessary.models.dep._arc_dicts_to_arrays",
}


class BrokenModule:
    """Stands for the cases of a module that fails to import, which can't be
    listed: its one case fails, naming the module."""

    def __init__(self, name, error):
        self.name, self.error = name, error


def exported(keep, modules=MODULES):
    """The objects that the built modules define themselves and `keep` accepts,
    as test parameters named after them; a module that fails to import gives
    one parameter, a BrokenModule."""
    found = []
    for name in modules:
        try:
            module = importlib.import_module(name)
        except Exception as error:
            found.append(pytest.param(BrokenModule(name, error), id=f"{name}:import"))
            continue
        for attr, obj in sorted(vars(module).items()):
            qualified = f"{name}.{attr}"
            if attr.startswith("__") or qualified in SKIP or getattr(obj, "__module__", None) != name:
                continue
            if keep(obj):
                found.append(pytest.param(obj, id=qualified))
    return found


def imported(obj):
    """The object of a case; fails the test when it stands for a module that
    fails to import."""
    if isinstance(obj, BrokenModule):
        pytest.fail(f"{obj.name} fails to import, so its cases can't run: {obj.error!r}", pytrace=False)
    return obj


def public_functions():
    return exported(lambda obj: type(obj).__name__ == "function")


def arguments_for(params):
    """Positional values for each parameter: streams where a stream is expected."""
    strategies = []
    for name in params:
        if name in ("stream", "examples", "answers", "tasks"):
            strategies.append(streams())
        elif name in ("task", "eg", "example"):
            strategies.append(tasks | any_value)
        else:
            strategies.append(any_value)
    return st.tuples(*strategies)


@pytest.mark.parametrize("func", public_functions())
def test_bad_input_never_crashes(func):
    params = signature_params(imported(func))

    @fuzz_settings
    @given(args=arguments_for(params), extra=st.lists(any_value, max_size=2), cut=st.integers(0, len(params)))
    def run(args, extra, cut):
        exercise(func, args, {})
        exercise(func, args[:cut], {})
        exercise(func, args + tuple(extra), {})
        exercise(func, (), dict(zip(params, args)))

    run()


def test_a_module_that_fails_to_import_fails_its_case():
    [case] = exported(lambda obj: True, modules=["tessary.components.missing"])
    with pytest.raises(pytest.fail.Exception, match="tessary.components.missing fails to import"):
        imported(*case.values)
