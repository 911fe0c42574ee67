"""Every public class of the compiled modules: built from generated bad input,
then every method called and every property read with more of it."""
import pytest
from hypothesis import given
from hypothesis import strategies as st

from fuzz import drain, exercise, fuzz_settings, signature_params
from test_functions import arguments_for, exported, imported


def public_classes():
    # Exceptions are covered by the errors tests.
    return exported(lambda obj: isinstance(obj, type) and not issubclass(obj, BaseException))


def members(cls):
    methods, properties = [], []
    for attr, obj in vars(cls).items():
        if isinstance(obj, property):
            properties.append(attr)
        elif type(obj).__name__ == "method" and attr != "__init__":
            methods.append(attr)
    return methods, properties


@pytest.mark.parametrize("cls", public_classes())
def test_bad_input_never_crashes(cls):
    cls = imported(cls)
    init_params = signature_params(cls.__init__) if "__init__" in vars(cls) else []
    methods, properties = members(cls)

    @fuzz_settings
    @given(args=arguments_for(init_params), data=st.data())
    def run(args, data):
        try:
            obj = cls(*args)
        except (Exception, SystemExit):
            return
        for name in properties:
            exercise(lambda: getattr(obj, name), (), {})
        for name in methods:
            method = getattr(obj, name)
            params = signature_params(method)
            call_args = data.draw(arguments_for(params))
            exercise(method, call_args, {})
            exercise(method, call_args[: data.draw(st.integers(0, len(params)))], {})
        if hasattr(obj, "__iter__"):
            exercise(lambda: drain(iter(obj)), (), {})
            exercise(lambda: drain(iter(obj)), (), {})  # a second pass

    run()
