"""Python's introspection sees the compiled modules' functions and methods as
it sees Python's own: inspect.signature gives the parameters and defaults of
the documented signature (the first line of each docstring), inspect counts
them as routines, and help() lists them as functions and methods."""
import ast
import functools
import importlib
import inspect
import pydoc
import typing

import pytest

from tessary import errors
from tessary.components import sorters

MODULE_NAMES = [
    "tessary._hashing", "tessary._terminal", "tessary.errors",
    "tessary.components.filters", "tessary.components.sorters", "tessary.components.progress",
    "tessary.components.loaders", "tessary.components.preprocess", "tessary.components.feeds",
    "tessary.components.printers",
    "tessary.models.ner", "tessary.models.dep", "tessary.models.tag", "tessary.models.textcat",
]
MODULES = [importlib.import_module(name) for name in MODULE_NAMES]


def is_core_routine(value):
    """An object of the core's function type (module functions) or method
    type (in classes); each extension module has its own copy of both."""
    return type(value).__module__ == "tessary" and type(value).__name__ in ("function", "method")



def routines():
    """(module, qualified name, routine) of every function and method the
    modules define: their functions, the methods and static methods of their
    classes, and functions the host wraps (a context manager)."""
    for module in MODULES:
        for value in vars(module).values():
            if getattr(value, "__module__", None) != module.__name__:
                continue
            if isinstance(value, type):
                for member in vars(value).values():
                    member = member.__func__ if isinstance(member, staticmethod) else member
                    if is_core_routine(member):
                        yield module, member.__qualname__, member
            elif is_core_routine(value) or inspect.isfunction(value):
                yield module, value.__qualname__, value


ROUTINES = {f"{module.__name__}.{qualname}": (module, routine) for module, qualname, routine in routines()}
KINDS = inspect.Parameter


def documented_parameters(routine):
    """(name, kind, default source or None) of the signature on the first
    line of the docstring."""
    line = routine.__doc__.splitlines()[0]
    args = ast.parse(f"def f{line[line.index('('):]}: pass").body[0].args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    params = [(arg.arg, KINDS.POSITIONAL_ONLY if i < len(args.posonlyargs) else KINDS.POSITIONAL_OR_KEYWORD,
               default and ast.unparse(default)) for i, (arg, default) in enumerate(zip(positional, defaults))]
    if args.vararg:
        params.append((args.vararg.arg, KINDS.VAR_POSITIONAL, None))
    params += [(arg.arg, KINDS.KEYWORD_ONLY, default and ast.unparse(default))
               for arg, default in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, KINDS.VAR_KEYWORD, None))
    return params


def test_every_module_has_a_docstring():
    assert [m.__name__ for m in MODULES if not (m.__doc__ or "").strip()] == []


@pytest.mark.parametrize("name", sorted(ROUTINES))
def test_signature_is_the_documented_one(name):
    module, routine = ROUTINES[name]
    assert inspect.isroutine(routine)
    signature = inspect.signature(routine)
    documented = documented_parameters(routine)
    assert [p.name for p in signature.parameters.values()] == [n for n, _, _ in documented]
    namespace = {**{n: getattr(typing, n) for n in typing.__all__}, **vars(module)}
    for param, (_, kind, default) in zip(signature.parameters.values(), documented):
        if param.kind != kind:
            # Positional-only where the call binds it so: naming it is refused.
            assert (param.kind, kind) == (KINDS.POSITIONAL_ONLY, KINDS.POSITIONAL_OR_KEYWORD)
            with pytest.raises(TypeError, match="positional-only"):
                routine(**{param.name: None})
        if default is None:
            assert param.default is KINDS.empty
        else:
            expected = eval(default, namespace)  # noqa: S307 (the module's own docstring)
            if isinstance(expected, (list, dict, set)):
                # One object shared by all calls, which may have changed it since.
                assert type(param.default) is type(expected)
            else:
                assert param.default is expected or param.default == expected


@functools.lru_cache(maxsize=None)
def help_text(module):
    return pydoc.render_doc(module, renderer=pydoc.plaintext)


def listed_by_help(name):
    """help() leaves out private names (one leading underscore)."""
    return all(not part.startswith("_") or part.endswith("__") for part in name.split(".")[-2:])


@pytest.mark.parametrize("name", sorted(filter(listed_by_help, ROUTINES)))
def test_help_lists_them_as_functions_and_methods(name):
    module, routine = ROUTINES[name]
    text = help_text(module)
    shown = f"{routine.__name__}{inspect.signature(routine)}"
    if "." in routine.__qualname__:
        assert f"|  {shown}\n" in text
    else:
        functions = text.split("\nFUNCTIONS", 1)[1].split("\nDATA\n")[0]
        assert f"\n    {shown}\n" in functions
        assert f"\n    {routine.__name__} = " not in text


@pytest.mark.parametrize("cls, args", [(sorters.Threshold, ([],)), (errors.MaxSessionsExceededException, ("a", 1))])
def test_a_method_read_from_an_instance_drops_self(cls, args):
    unbound = inspect.signature(vars(cls)["__init__"])
    bound = inspect.signature(cls(*args).__init__)
    assert list(bound.parameters.values()) == list(unbound.parameters.values())[1:]
    assert inspect.signature(cls) == bound
