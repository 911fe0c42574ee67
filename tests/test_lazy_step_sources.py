"""What a lazy step keeps across a yield, read from the C++ sources.

A lazy step is a coroutine returning `Gen`. While it is suspended, the
collector sees only the references its frame reports: its arguments and the
FrameRefs in it. A plain py::object alive at a `co_yield` is a reference the
collector cannot see, and a cycle through it is never freed. This check reads
every lazy step and fails for each local in scope at one of its yields whose
type may own a host object the collector does not see, and for each
temporary host object made in a yield's operand (a temporary lives to the
end of its full expression, after the step resumes).

Types are judged from the sources: a class or struct is seen when each of its
members is (a FrameRef, a non-owning handle, reference or pointer, a C++
value, or such a class), and a C++ container is seen only when it holds no
host object at all, as its elements live outside the frame.
"""
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"

# Types that report their host objects from the frame.
SEEN = {"FrameRef"}
# Types that own no host object.
PLAIN = {
    "bool", "char", "int", "long", "long long", "unsigned", "size_t", "Py_ssize_t", "double", "float",
    "int64_t", "uint64_t", "uint32_t", "Py_UCS4", "std::string", "std::u32string", "py::handle",
}
# Own host objects, yet no cycle can pass through them: a token's text, and
# the texts a TokenReader caches from a vocabulary, are strs, which refer to
# nothing.
PLAIN_BY_NOTE = {"TokenInfo", "TokenReader"}
CONTAINERS_INLINE = ("std::optional", "std::array", "std::pair", "std::tuple")
CONTAINERS_HEAP = ("std::vector", "std::unordered_map", "std::map", "std::set", "std::unordered_set", "std::deque")

KEYWORDS = {
    "return", "co_return", "co_yield", "co_await", "throw", "delete", "else", "goto", "case", "using",
    "typedef", "new", "if", "while", "for", "switch", "do", "try", "catch", "break", "continue", "friend",
    "public", "private", "protected", "template", "enum", "namespace",
}
DECL = re.compile(
    r"^(?P<type>(?:(?:const|static|constexpr|mutable|inline)\s+)*[A-Za-z_][\w:]*(?:\s*<[^;{}]*>)?(?:\s*[*&]+)?)"
    r"\s*(?<=[\s*&>])(?P<rest>[A-Za-z_]\w*\s*(?:=|\(|\{|\[|,|$).*)$",
    re.S,
)
BINDING = re.compile(r"^(?:const\s+)?auto\s*(?P<ref>&*)\s*\[(?P<names>[^\]]*)\]")


def strip_code(text):
    """The text with comments and the contents of string and character
    literals blanked out (line breaks kept, so line numbers hold)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.index("*/", i) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_top(text, sep=","):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def matching(text, i, open_, close):
    """The index after the bracket that closes the one at text[i]."""
    depth = 0
    while True:
        depth += {open_: 1, close: -1}.get(text[i], 0)
        i += 1
        if depth == 0:
            return i


def declarations(statement):
    """(type, name) of each variable a statement declares."""
    s = " ".join(statement.split())
    m = BINDING.match(s)
    if m:
        kind = "auto&" if m.group("ref") else "auto[]"
        return [(kind, name.strip()) for name in m.group("names").split(",")]
    m = DECL.match(s)
    if not m or m.group("type").split()[0] in KEYWORDS:
        return []
    kind = " ".join(m.group("type").split())
    if kind.startswith("auto") and re.search(r"=\s*\[&?\]\s*\(", m.group("rest")):
        kind = "lambda&"  # captures by reference: holds nothing of its own
    return [(kind, re.match(r"\w+", part.strip()).group()) for part in split_top(m.group("rest"))
            if re.match(r"\s*\w+", part)]


# ---------------------------------------------------------------------------
# Types


def class_members(text):
    """{class name: [member types]} of the classes and structs in a source."""
    found = {}
    for m in re.finditer(r"\b(?<!enum )(?:class|struct)\s+(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{", text):
        start = m.end() - 1
        end = matching(text, start, "{", "}")
        body = text[start + 1:end - 1]
        # Drop nested bodies (functions, nested classes) and what they say.
        flat, depth, stmt = [], 0, []
        for c in body:
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
                if depth == 0:
                    stmt = []
                continue
            if depth:
                continue
            if c == ";":
                flat.append("".join(stmt))
                stmt = []
            else:
                stmt.append(c)
        members = []
        for statement in flat:
            statement = re.sub(r"\b(public|private|protected)\s*:", "", statement).strip()
            if not statement or re.match(r"(static|using|friend|typedef|enum|template)\b", statement):
                continue
            for kind, name in declarations(statement):
                rest = statement.split(name, 1)[1].lstrip()
                if rest.startswith("("):
                    continue  # a function
                members.append(kind)
        found.setdefault(m.group(1), []).append(members)
    return found


class Types:
    def __init__(self, sources):
        self.classes = {}
        for path in sources:
            for name, bodies in class_members(strip_code(path.read_text())).items():
                self.classes.setdefault(name, []).extend(bodies)
        self.judged = {}

    def judge(self, kind):
        """"seen", "plain" or "unseen" for a C++ type as it stands in a frame."""
        kind = re.sub(r"^(?:(?:const|static|constexpr|mutable)\s+)+", "", kind.strip())
        if kind.endswith(("&", "*")) or kind in ("lambda&", "auto&"):
            return "plain"  # refers to what another owns
        if kind in SEEN:
            return "seen"
        if kind in PLAIN or kind in PLAIN_BY_NOTE:
            return "plain"
        m = re.match(r"^([\w:]+)\s*<(.*)>$", kind)
        if m:
            args = [self.judge(a) for a in split_top(m.group(2)) if not a.strip().isdigit()]
            if m.group(1) in CONTAINERS_HEAP:
                return "plain" if all(a == "plain" for a in args) else "unseen"
            if m.group(1) in CONTAINERS_INLINE:
                return "unseen" if "unseen" in args else "seen" if "seen" in args else "plain"
            return "unseen"
        name = kind.split("::")[-1]
        if name not in self.classes:
            return "unseen"
        if name in self.judged:
            return self.judged[name]
        self.judged[name] = "unseen"  # until shown otherwise (a class that holds itself)
        verdicts = [self.judge(member) for body in self.classes[name] for member in body]
        self.judged[name] = "unseen" if "unseen" in verdicts else "seen" if "seen" in verdicts else "plain"
        return self.judged[name]


def owning_functions(sources):
    """Names of the functions that return a new host reference."""
    names = {"unpack", "borrow", "checked"}
    returns = r"(?:py::(?:object|str|list|dict|tuple|bool_|int_|float_)|std::array<py::object[^>]*>|FrameRef)"
    for path in sources:
        for m in re.finditer(returns + r"\s+(?:[\w:]+::)?(\w+)\s*\(", strip_code(path.read_text())):
            names.add(m.group(1))
    return names


# ---------------------------------------------------------------------------
# Lazy steps


def lazy_steps(text):
    """(name, body start, body end) of each lazy step of a source."""
    for m in re.finditer(r"(?m)^\s*Gen\s+([\w:]+)\s*\(", text):
        i = matching(text, m.end() - 1, "(", ")")
        if not text[i:].lstrip().startswith("{"):
            continue  # a declaration
        start = text.index("{", i)
        yield m.group(1), start, matching(text, start, "{", "}")


def condition_declarations(header):
    """Variables declared in the condition of `if`, `while`, `switch` or `for`."""
    m = re.match(r"\s*(if|while|switch|for)\s*\((.*)\)\s*$", " ".join(header.split()), re.S)
    if not m:
        return []
    inner = m.group(2)
    if m.group(1) == "for":
        parts = split_top(inner, ";")
        inner = parts[0] if len(parts) > 1 else split_top(inner, ":")[0]
    return declarations(inner)


def temporaries(operand, owning):
    """Calls inside a yield's operand that make a temporary host object."""
    operand = operand.strip()
    m = re.match(r"^[\w:.\->]+\s*\(", operand)
    if not m:
        return []
    inner = operand[m.end():]
    inner = re.sub(r"\{[^{}]*\}", "", inner)  # a lambda's body runs before the yield
    return [name for name in re.findall(r"\b([\w:]+)\s*\(", inner)
            if name.split("::")[-1] in owning or name.startswith("py::")]


def violations_in(path, types, owning):
    found = []
    text = strip_code(path.read_text())
    for name, start, end in lazy_steps(text):
        scopes = [[]]  # declarations of each open block
        pending = []   # condition declarations of the block about to open
        stmt_start, parens, init_braces = start + 1, 0, 0
        for i in range(start + 1, end - 1):
            c = text[i]
            if c in "([":
                parens += 1
            elif c in ")]":
                parens -= 1
            elif c == "{" and parens == 0:
                head = text[stmt_start:i]
                if re.search(r"(=|\w|>)\s*$", head) and not re.search(r"\b(else|do|try)\s*$", head):
                    init_braces += 1  # a braced initializer
                else:
                    lambda_head = re.match(r"\s*(.*?=\s*\[&?\]\s*\(.*\))\s*(->.*)?$", " ".join(head.split()))
                    if lambda_head:
                        scopes[-1].extend(declarations(lambda_head.group(1)))
                    scopes.append(condition_declarations(head) + pending)
                    pending = []
                    stmt_start = i + 1
            elif c == "}" and parens == 0:
                if init_braces:
                    init_braces -= 1
                else:
                    scopes.pop()
                    stmt_start = i + 1
            elif c == ";" and parens == 0 and not init_braces:
                statement = text[stmt_start:i]
                control = re.match(r"\s*(?:else\s+)?(if|while|for|switch)\s*\(", statement)
                inner, body = [], statement
                if control:
                    # A braceless body: the condition's variables live through it.
                    k = matching(statement, control.end() - 1, "(", ")")
                    inner = condition_declarations(statement[control.start(1):k])
                    body = statement[k:]
                yielded = re.search(r"\bco_yield\b(.*)$", body, re.S)
                if yielded:
                    operand = yielded.group(1)
                    moved = re.fullmatch(r"\s*std::move\((\w+)\)\s*", operand)
                    line = text.count("\n", 0, i) + 1
                    where = f"{path.relative_to(SRC)}:{line}: {name} yields"
                    for scope in scopes + [inner]:
                        for kind, var in scope:
                            if types.judge(kind) == "unseen" and not (moved and moved.group(1) == var):
                                found.append(f"{where} with `{kind} {var}` in scope")
                    for call in temporaries(operand, owning):
                        found.append(f"{where} with a temporary of `{call}()` alive")
                if not control:
                    scopes[-1].extend(declarations(statement))
                stmt_start = i + 1
    return found


SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp"))
TYPES = Types(SOURCES)
OWNING = owning_functions(SOURCES)


def test_the_sources_are_here():
    assert any(True for path in SOURCES for _ in lazy_steps(strip_code(path.read_text()))), f"no lazy step in {SRC}"
    assert {"getitem", "call", "new_dict"} <= OWNING
    assert [TYPES.judge(t) for t in ["Iter", "Closing", "ValueSet", "Membership", "py::object"]] == \
        ["seen", "seen", "seen", "seen", "unseen"]


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_a_lazy_step_keeps_across_a_yield_only_references_the_collector_sees(path):
    assert violations_in(path, TYPES, OWNING) == []


@pytest.mark.parametrize("body, bad", [
    ("Iter it(s);\n while (py::object task = it.next()) co_yield task;", ["py::object task"]),
    ("Iter it(s);\n while (py::object task = it.next()) {\n co_yield task;\n }", ["py::object task"]),
    ("auto [a, b] = unpack<2>(x);\n co_yield b;", ["auto[] a", "auto[] b"]),
    ("py::object x = f(), y = g();\n { co_yield h(); }", ["py::object x", "py::object y"]),
    ("py::object pair = f();\n co_yield std::move(pair);", []),
    ("{ py::object done = f(); }\n co_yield h();", []),
    ("FrameRef task;\n Iter it(s);\n while (it.next(task)) co_yield task;", []),
    ("auto seen = [&](py::handle t) { return f(t); };\n co_yield h();", []),
    ("for (Py_ssize_t i = 0; i < n; ++i) {\n py::object task = f(i);\n co_yield task;\n }",
     ["py::object task"]),
    ("g.log(\"x\", {{\"a\", b}});\n co_yield c;", []),
    ("std::vector<py::object> kept;\n std::vector<Part> parts;\n co_yield c;", ["std::vector<py::object> kept"]),
    ("Holder holder;\n Naked naked;\n co_yield c;", ["Naked naked"]),
    ("co_yield h(getitem(task, key), task);", ["getitem()"]),
    ("co_yield h(task, [&](py::handle s) { return getitem(s, key); });", []),
    ("co_yield tuple_of(py::str(\"a\"), task);", ["py::str()"]),
])
def test_the_check_finds_what_it_is_meant_to(tmp_path, monkeypatch, body, bad):
    source = tmp_path / "step.cpp"
    source.write_text("struct Holder { FrameRef a; py::handle b; int c; };\n"
                      "struct Naked { FrameRef a; py::object b; };\n"
                      "Gen step(py::object s) {\n" + body + "\n}\n")
    monkeypatch.setattr(f"{__name__}.SRC", tmp_path)
    found = violations_in(source, Types(SOURCES + [source]), {"getitem", "h"})
    assert [re.search(r"`(.*?)(\(\))?`", f).group(1) + ("()" if "temporary" in f else "") for f in found] == bad
